// What is known of a participant once their key pack has been verified.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypto/asymmetric.h"
#include "crypto/pqc.h"
#include "keys/signing_key.h"
#include "meeting/keying/pkp_hash.h"
#include "orvane/participant.h"
#include "platform/ovtls/certificate.h"

namespace orvane {

// The version of a pack's post-quantum announcement; 0 without one.
class PKPPQCVersion {
 public:
  enum class Cap : uint32_t {
    kPQC = 0,
    kMLKEM = 1,  // The key is ML-KEM's and not round-3 Kyber's.
  };

  // What this library announces.
  static constexpr uint32_t kCurrent = 2;

  constexpr PKPPQCVersion(uint32_t version = 0) : version_(version) {}
  constexpr operator uint32_t() const { return version_; }

  constexpr bool HasCap(Cap cap) const {
    return (cap == Cap::kPQC && version_ >= 1) || (cap == Cap::kMLKEM && version_ >= 2);
  }

 private:
  uint32_t version_;
};

enum class PKPVerifyMode : uint32_t {
  kFull = 0,
  // Checks neither the device's signatures nor the key server's binding and its lifespan. Only for
  // a pack whose hash comes from someone who is trusted to have checked them: the leader.
  kSkipSignatures = 1,
};

struct VerifiedKeyPack {
  PKPHash hash;  // With both parts.
  wexabox::encryption::asymmetric::PublicKey encryption_key;
  SigningKeyVerifyingOnly signing_key;
  std::string uid;
  MeetingParticipant participant;  // Without a profile.
  OVDeviceID untrusted_ov_device_id{};
  IdentityInfo id_info{};
  IdentityVisibility id_visibility{};
  std::optional<ovtls::CertificateChain> x509_chain{};
  std::optional<wexabox::pqc::PublicKey> pqc_key{};
  PKPPQCVersion pqc_version{};
  // A seed from this participant counts only if it echoes the recipient's key challenge.
  bool must_send_challenges = false;

  MeetingParticipant::MapKey ToMapKey() const { return participant.ToMapKey(); }
};

ParticipantInfoUser participantInfoUserFromPKP(const VerifiedKeyPack& pkp,
                                               const ParticipantProfile& profile);

// The signature in a message's field, padded with zeros or cut to 64 bytes as every peer does.
wexabox::signing::DetachedSig SignatureFromField(ByteView field);

}  // namespace orvane
