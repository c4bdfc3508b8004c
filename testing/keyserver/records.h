// Everything that the key server stores. Plain values: a copy is a snapshot.

#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "proto/orvaned/v1/key_boxes.pb.h"
#include "sigchain/user_builder.h"
#include "testing/chains/server_links.h"
#include "testing/keyserver/key_server.h"

namespace orvane::test {

// What was posted beside a link.
struct Attachments {
  Repeated<v1::UserKeyBox> boxes;
  std::vector<v1::PerUserKeyPQPart> puk_pq_parts;
  std::vector<v1::Kyber768PublicKey> device_pq_keys;
};

struct UserRecord {
  explicit UserRecord(const UserID& uid)
      : profile{.uid = uid}, chain{{uid, /*is_self=*/true}, {}} {}

  // Until the first device has posted the root link, the server has no user chain to write to.
  bool HasChain() const { return !chain.links.empty(); }

  UserSpec profile;
  Chain<user_sigchain::State, user_builder::Builder> chain;
  std::map<uint64_t, Attachments> attachments;  // By the link's seqno.
  std::set<std::string> former_addresses;
  uint64_t membership_seqno = 0;  // The link that added the user to their account.
};

struct AccountRecord {
  AccountChain chain;
  MembershipChain members;
};

struct PostedDeviceKey {
  std::string kwk;
  bool is_guest = false;
};

// Whose attestation it is, and what it shows.
struct AttestationKind {
  UserID uid;
  std::string device_key;
  bool email;
  bool name;

  auto operator<=>(const AttestationKind&) const = default;
};

struct PostedAttestation {
  std::string serialized;
  int64_t expires;
};

struct Records {
  // Null if there is none.
  const UserRecord* FindUser(const UserID& uid) const;
  const UserRecord* FindAddressOwner(const std::string& address) const;
  // Also null for one that has expired.
  const PostedAttestation* FindAttestation(const AttestationKind& kind, UtcTime now) const;

  std::map<UserID, UserRecord> users;
  std::map<std::string, UserID> tokens;
  std::map<std::string, AccountRecord> accounts;

  // By normalised address.
  std::map<std::string, EmailChain> email_chains;
  std::map<std::string, std::vector<UserID>> virtual_mailboxes;
  std::set<std::string> plaintext_groups;

  std::map<UserID, std::map<std::string, PostedDeviceKey>> devices;  // By the device's id in hex.
  std::map<std::string, UserID> device_key_owners;                   // By signing key.

  // By executive and delegate.
  std::map<std::pair<UserID, UserID>, v1::PerGroupKeySeedBoxes> delegate_boxes;
  std::map<AttestationKind, PostedAttestation> attestations;
};

// The form in which the server keeps addresses.
inline std::string Normalized(const std::string& address) {
  return NormalString(address).ToString();
}

// The addresses that the user's chain should show.
std::vector<AssignedAddress> AssignedAddresses(const Records& records, const UserRecord& user);

}  // namespace orvane::test
