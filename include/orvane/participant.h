// How the host and the library name a meeting and the people in it. All of these are plain values.
// Their log forms (printf) mask personal data.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvane/enum_names.h"
#include "orvane/ids.h"

namespace ovtls {
class CertificateChain;
}

namespace orvane {

using MeetingKey = std::vector<uint8_t>;

// The host's id of a user within a meeting; opaque bytes.
struct MeetingUserID {
  std::vector<uint8_t> id;

  std::string toString() const { return {id.begin(), id.end()}; }
  std::string printf() const;
  auto operator<=>(const MeetingUserID&) const = default;
};

enum class MeetingType : uint32_t { kMain = 0, kBreakoutRoom = 1, kGreenRoom = 2 };

std::string meetingTypToStr(MeetingType type);

struct MeetingDesc {
  std::string meeting_id;
  std::string meeting_uuid;
  MeetingType type = MeetingType::kMain;

  std::string printf() const;
  std::string printf_short() const;

  // The type takes no part.
  bool operator==(const MeetingDesc& other) const {
    return meeting_id == other.meeting_id && meeting_uuid == other.meeting_uuid;
  }
};

struct ParticipantProfile {
  static constexpr uint64_t kSplitView = 1 << 1;
  static constexpr uint64_t kRoomWithSplitView = 1 << 2;

  std::string user_name;
  uint64_t options = 0;  // Bits other than the two above are the host's own.

  bool IsSplitView() const { return (options & kSplitView) != 0; }
  void SetIsSplitView() { options |= kSplitView; }
  bool IsRoomWithSplitView() const { return (options & kRoomWithSplitView) != 0; }
  void SetIsRoomWithSplitView() { options |= kRoomWithSplitView; }

  bool operator==(const ParticipantProfile&) const = default;
};

// One device of one user in a meeting. The profile takes no part in comparisons.
struct MeetingParticipant {
  struct MapKey {
    MeetingUserID muid;
    uint64_t unique_uid = 0;

    std::string printf() const;
    std::string printf_short() const { return printf(); }
    auto operator<=>(const MapKey&) const = default;
  };

  MeetingUserID muid;
  uint64_t unique_uid = 0;  // Unique within the meeting.
  std::string hwid;         // The hardware id that the device signed in with.
  ParticipantProfile profile;

  MapKey ToMapKey() const { return {muid, unique_uid}; }
  size_t size() const { return muid.id.size() + hwid.size() + sizeof unique_uid; }
  std::string printf() const;
  std::string printf_short() const { return printf(); }

  bool operator==(const MeetingParticipant& other) const {
    return muid == other.muid && hwid == other.hwid && unique_uid == other.unique_uid;
  }
  bool operator<(const MeetingParticipant& other) const {
    return std::tie(muid, hwid, unique_uid) < std::tie(other.muid, other.hwid, other.unique_uid);
  }
};

enum class ParticipantRole : uint8_t { kAttendee = 0, kHost = 1, kCohost = 2, kBOModerator = 3 };

// A set of roles, one bit each.
class ParticipantRoles {
 public:
  bool isRole(ParticipantRole role) const { return (bits_ & bit(role)) != 0; }
  void setRole(ParticipantRole role) { bits_ |= bit(role); }

  bool IsAttendee() const { return isRole(ParticipantRole::kAttendee); }
  bool IsHost() const { return isRole(ParticipantRole::kHost); }
  bool IsCohost() const { return isRole(ParticipantRole::kCohost); }
  bool IsBOModerator() const { return isRole(ParticipantRole::kBOModerator); }
  bool IsUnknown() const { return bits_ == 0; }

  void SetAttendee() { setRole(ParticipantRole::kAttendee); }
  void SetHost() { setRole(ParticipantRole::kHost); }
  void SetCohost() { setRole(ParticipantRole::kCohost); }
  void SetBOModerator() { setRole(ParticipantRole::kBOModerator); }

  uint64_t GetRaw() const { return bits_; }
  void SetRaw(uint64_t bits) { bits_ = bits; }

 private:
  static uint64_t bit(ParticipantRole role) {
    const auto index = static_cast<uint8_t>(role);
    return index < 64 ? uint64_t{1} << index : 0;
  }

  uint64_t bits_ = 0;
};

struct ParticipantLeftReason {
  static constexpr uint32_t kKicked = 0;
  static constexpr uint32_t kLeft = 1;

  uint32_t code = kLeft;
};

enum class ParticipantVerificationStatus : int32_t {
  kPending = 0,
  kNoIdentity = 1,
  kFailedVerification = 2,
  kVerified = 3,
};

inline std::string to_string(ParticipantVerificationStatus status) {
  return detail::EnumName(status,
                          {"<pending>", "<no identity>", "<failed verification>", "<verified>"},
                          "<unknown status ");
}

struct IdentityVisibility {
  bool visible = false;  // The participant has announced an identity.
  uint8_t reserved = 0;

  bool operator==(const IdentityVisibility& other) const { return visible == other.visible; }
};

// What the participant's identity announcement claims.
struct IdentityInfo {
  uint32_t cloud_id = 0;
  std::string reserved[3];

  bool operator==(const IdentityInfo&) const = default;
};

// What an identity provider has vouched for.
struct VerifiedIdentityAttestationData {
  std::string name;
  std::string email;
  std::string adn;  // The account's domain name.
  std::string iss;  // The issuer of the attestation.
  std::string idp_type;

  std::string printf() const;
  bool operator==(const VerifiedIdentityAttestationData&) const = default;
};

// Who a participant is. Show it as verified only when the status says so.
class ParticipantInfoUserIdentity {
 public:
  ParticipantInfoUserIdentity() = default;
  ParticipantInfoUserIdentity(IdentityVisibility visibility, IdentityInfo info,
                              std::shared_ptr<ovtls::CertificateChain> x509_chain)
      : id_visibility_(visibility), id_info_(std::move(info)), x509_chain_(std::move(x509_chain)) {}

  IdentityVisibility get_id_visibility() const { return id_visibility_; }
  void set_id_visibility(IdentityVisibility visibility) { id_visibility_ = visibility; }
  const IdentityInfo& get_id_info() const { return id_info_; }
  void set_id_info(IdentityInfo info) { id_info_ = std::move(info); }
  ParticipantVerificationStatus get_verification_status() const { return verification_status_; }
  void set_verification_status(ParticipantVerificationStatus status) {
    verification_status_ = status;
  }
  const VerifiedIdentityAttestationData& get_identity_attestation_data() const {
    return identity_attestation_data_;
  }
  void set_identity_attestation_data(VerifiedIdentityAttestationData data) {
    identity_attestation_data_ = std::move(data);
  }
  const std::string& get_email() const { return email_; }
  void set_email(std::string email) { email_ = std::move(email); }
  const std::string& get_adn() const { return adn_; }
  void set_adn(std::string adn) { adn_ = std::move(adn); }
  bool get_has_idp_attestation() const { return has_idp_attestation_; }
  void set_has_idp_attestation(bool has) { has_idp_attestation_ = has; }
  // Null for a participant without an X.509 identity.
  std::shared_ptr<ovtls::CertificateChain> get_x509_chain() const { return x509_chain_; }
  void set_x509_chain(const ovtls::CertificateChain& chain);

  std::string printf() const;

  // The address, the domain name and the certificate chain take no part.
  bool operator==(const ParticipantInfoUserIdentity& other) const;

 private:
  IdentityVisibility id_visibility_;
  IdentityInfo id_info_;
  ParticipantVerificationStatus verification_status_ = ParticipantVerificationStatus::kPending;
  VerifiedIdentityAttestationData identity_attestation_data_;
  std::string email_;
  std::string adn_;
  bool has_idp_attestation_ = false;
  std::shared_ptr<ovtls::CertificateChain> x509_chain_;
};

// Everything that the library knows of one participant.
class ParticipantInfoUser {
 public:
  struct Fields {
    std::string uid;  // In the key directory.
    MeetingParticipant participant;
    std::string pkp_hash;       // Raw hash of the key pack without its annex.
    std::string pkp_full_hash;  // Raw hash of the whole key pack.
    std::string device_public_key_hex;
    bool can_be_hidden = false;
    OVDeviceID untrusted_ov_device_id;  // As the key pack claims it.
    ParticipantInfoUserIdentity identity;
    bool must_send_challenges = true;
    bool pqc_enabled = false;
    uint32_t pqc_version = 0;
  };

  ParticipantInfoUser() = default;
  explicit ParticipantInfoUser(Fields fields) : fields_(std::move(fields)) {}

  const std::string& get_uid() const { return fields_.uid; }
  const MeetingParticipant& get_participant() const { return fields_.participant; }
  const MeetingParticipant& set_participant(MeetingParticipant participant) {
    return fields_.participant = std::move(participant);
  }
  const std::string& get_device_id() const { return fields_.participant.hwid; }
  const std::vector<uint8_t>& get_meeting_uid() const { return fields_.participant.muid.id; }
  MeetingParticipant::MapKey ToMapKey() const { return fields_.participant.ToMapKey(); }

  const std::string& get_pkp_hash() const { return fields_.pkp_hash; }
  const std::string& get_pkp_full_hash() const { return fields_.pkp_full_hash; }
  const std::string& get_device_public_key_hex() const { return fields_.device_public_key_hex; }
  void set_device_public_key_hex(std::string hex) {
    fields_.device_public_key_hex = std::move(hex);
  }
  const OVDeviceID& get_untrusted_ov_device_id() const { return fields_.untrusted_ov_device_id; }

  const ParticipantInfoUserIdentity& get_identity() const { return fields_.identity; }
  ParticipantInfoUserIdentity& mutable_identity() { return fields_.identity; }

  bool CanBeHidden() const { return fields_.can_be_hidden; }
  void SetCanBeHidden(bool can_be_hidden = true) { fields_.can_be_hidden = can_be_hidden; }
  bool get_must_send_challenges() const { return fields_.must_send_challenges; }
  bool IsPQCEnabled() const { return fields_.pqc_enabled; }
  uint32_t get_pqc_version() const { return fields_.pqc_version; }

  bool SamePerson(const ParticipantInfoUser& other) const {
    return get_participant() == other.get_participant();
  }
  // The same person, with the same profile and identity.
  bool SameComplete(const ParticipantInfoUser& other) const {
    return SamePerson(other) && get_participant().profile == other.get_participant().profile &&
           get_identity() == other.get_identity();
  }
  bool IsEmpty() const { return SameComplete({}); }
  bool operator<(const ParticipantInfoUser& other) const {
    return get_participant() < other.get_participant();
  }

  std::string printf() const;
  std::string printf_short() const;

 private:
  Fields fields_;
};

// The participant list as the leader has signed it.
struct ParticipantInfo {
  std::vector<ParticipantInfoUser> keyed;  // Those who hold the meeting key.
  std::vector<ParticipantInfoUser> left;
  std::vector<ParticipantInfoUser> kicked;
  ParticipantInfoUser leader;
  uint32_t keyed_count = 0;  // Set in OnParticipantInfoChanged only.
  uint32_t total_left = 0;   // Over the whole meeting; the lists above may be shorter.
  uint32_t total_kicked = 0;
  bool is_locked = false;
  bool pqc_protected = false;  // Every keyed participant uses post-quantum keys.

  std::string printf() const;
};

}  // namespace orvane

template <>
struct std::hash<orvane::MeetingParticipant::MapKey> {
  size_t operator()(const orvane::MeetingParticipant::MapKey& key) const;
};
