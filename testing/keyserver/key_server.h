// A key server in process. It speaks the real protocol, is honest until it is told otherwise, and
// is strict: it checks access tokens (a mail's recipient token too), signatures and every link that
// is posted.
//
//   KeyServer server;
//   const std::string token = server.AddUser({.uid = UserID("alice"), .email =
//   "alice@example.com"});
//   // Give the server to the test host as its WebHandler; sign in with `token` and Address().

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/chain_types.h"
#include "core/clock.h"
#include "orvane/ids.h"
#include "testing/keyserver/api_server.h"
#include "testing/keyserver/server_identity.h"

namespace orvane::user_sigchain {
class State;
}

namespace orvane::test {

class UserChain;
struct ChainDevice;
struct Records;
struct UserRecord;

struct UserSpec {
  UserID uid;
  std::string email = {};       // Empty for none.
  std::string account_id = {};  // Empty for none. An account exists once it has been named.
  // May act for the other users of the account, and set up its escrow administrator.
  bool is_account_admin = false;
  std::vector<std::string> phone_numbers = {};
  std::string extension_id = {};
  int64_t extension_number = 0;
};

struct KeyServerOptions {
  std::string address = "https://keys.example.com";
  const IClock* clock = g_systemClock;  // Borrowed. Dates links and meeting bindings.
  uint32_t cloud_id = kCommercialCloudId;
};

// All operations are thread-safe. One that names an unknown user or chain throws std::out_of_range.
class KeyServer : public ApiServer {
 public:
  // Adds the server's root certificate to the trust anchors of the process's settings.
  explicit KeyServer(const KeyServerOptions& options = {});
  ~KeyServer() override;

  // Users and accounts (directory.cc). The server records each change in the chains concerned.

  // Returns the user's access token.
  std::string AddUser(const UserSpec& user);
  // A further token; earlier ones stay valid until they are revoked.
  std::string IssueToken(const UserID& uid);
  void RevokeToken(const std::string& token);
  // Takes the address from whoever has it. Empty leaves the user without one.
  void SetEmail(const UserID& uid, const std::string& address);
  // Empty leaves the user without an account.
  void SetAccount(const UserID& uid, const std::string& account_id);
  void RevokeDevices(const UserID& uid, const std::vector<OVDeviceID>& devices);
  void SetAccountDomain(const std::string& account_id, const std::string& adn);
  void SetAccountIDP(const std::string& account_id, const std::string& idp_domain);
  void SetMinManifestVersion(const std::string& account_id, int64_t version);
  void SetEscrowAdmin(const std::string& account_id, const UserID& admin);

  // Addresses that belong to no user (lookups.cc). Any other one is reported as external.

  void AddVirtualMailbox(const std::string& address, const std::vector<UserID>& delegates);
  void AddPlaintextGroup(const std::string& address);

  // For further endpoints (directory.cc). The `Require` operations throw ApiError.

  UserID RequireToken(const std::string& token) const;
  // The token is that of `uid`, or of an administrator of their account.
  void RequireTokenFor(const std::string& token, const UserID& uid) const;
  // The key has been posted for the user that it signed as, or is on their chain.
  bool IsKnownDevice(const Signer& signer) const;

  // What the server holds.

  UserSpec User(const UserID& uid) const;
  user_sigchain::State ChainState(const UserID& uid) const;
  // Of a user's, an address's or an account's chain, named by id or address; 0 if there is none.
  uint64_t Seqno(ChainType type, const std::string& iden) const;
  uint64_t Seqno(const UserID& uid) const { return Seqno(ChainType::USER, uid.str()); }
  // Empty if the account has none.
  UserID EscrowAdmin(const std::string& account_id) const;
  // By the device's id in hex.
  std::optional<std::string> KeyWrappingKey(const UserID& uid, const std::string& device_id) const;
  void ForgetKeyWrappingKeys(const UserID& uid);

  // Users who need no running client (imported_chains.cc).

  // Gives the user a chain with `device` as its root and with their address and account, and
  // returns it. What is added to it reaches the server through Import.
  UserChain Provision(const UserID& uid, const ChainDevice& device);
  // Replaces the user's chain, boxes and post-quantum keys. It is not compared with the user's
  // address and account, so it may contradict them.
  void Import(const UserChain& chain);

  // Signing (meeting_signing.cc).

  // The certificates and the signing key. Change them only while no request is in flight.
  ServerIdentity& Identity() { return identity_; }
  // How long a device key stays bound to a meeting; a day by default.
  void SetBindingLifetime(std::chrono::seconds lifetime);
  // The key that comes with the binding of that user and seat.
  std::string IdentitySharingKey(const UserID& uid, const std::string& meeting_user_id) const;

  // Paging and lies about chains (chain_fetch.cc, rewriting.cc). ApiServer has the general ones.

  // At most this many links of each chain in one answer, whatever the client asks for.
  void SetPageSize(int links);
  // Lets `edit` change the user's part of each batch answer. Like the three that follow, it
  // replaces what was set for the user before.
  void TamperWithUser(const UserID& uid, std::function<void(v1::SigchainBatchResult&)> edit);
  void FailUser(const UserID& uid, OrvanedErrorCode code);
  // Promises more links for ever, and sends none.
  void StallUser(const UserID& uid);
  // Damages the signatures of the user's links.
  void CorruptUser(const UserID& uid);
  void ServeUserHonestly(const UserID& uid);

  // Forgets the links after `seqno` of a user's, an address's or an account's chain.
  void RollBack(ChainType type, const std::string& iden, uint64_t seqno);
  // Replaces the links after `seqno` with as many others, which are valid by themselves.
  void Fork(ChainType type, const std::string& iden, uint64_t seqno);

  // All users, tokens, keys and chains at one moment, and the way back to it.
  using Snapshot = std::shared_ptr<const Records>;
  Snapshot Save() const;
  void Restore(const Snapshot& snapshot);

 private:
  void addDeviceKeyEndpoints();
  void addMeetingSigningEndpoints();
  void addChainFetchEndpoints();
  void addLinkPostEndpoints();
  void addLookupEndpoints();
  void addAdminEndpoints();
  void addAttestationEndpoints();

  // In nanoseconds. Never the same twice, so that no two links of the server are alike.
  int64_t nextLinkTime();
  void assignAddress(UserRecord& user, const std::string& address);

  void checkDeviceKeyPost(const v1::PostDeviceKeyRequest& request);
  void storeDeviceKey(const v1::PostDeviceKeyRequest& request);
  void enrollEscrowAdmin(const UserID& uid, const std::string& token);

  v1::SignKeyForMeetingResponse signKeyForMeeting(const v1::SignKeyForMeetingRequest& request);

  template <typename Response, typename Request, typename Inner>
  void addLinkPostEndpoint(const std::string& path, LinkType type,
                           const Inner& (Request::*inner_link)() const);

  v1::GetSigchainBatchResponse sigchainBatch(const ApiCall& call,
                                             const v1::GetSigchainBatchRequest& request) const;
  void checkMayRead(const ApiCall& call, const UserID& uid, const v1::SigchainToken& token) const;
  void checkRecipientToken(const UserID& uid, const v1::SigchainToken& token) const;

  v1::GetUserInfoViaEmailResponse entityInfo(const std::string& address) const;

  const IClock* const clock_;
  const uint32_t cloud_id_;
  ServerIdentity identity_;
  const Secret32 sharing_secret_;
  std::unique_ptr<Records> records_;
  int64_t last_link_time_ = 0;
  uint64_t tokens_issued_ = 0;
  std::chrono::seconds binding_lifetime_ = std::chrono::hours(24);
  int page_size_ = 1000;
  std::map<UserID, std::function<void(v1::SigchainBatchResult&)>> user_editors_;
};

}  // namespace orvane::test
