#include "orvane/participant.h"

#include <string_view>

#include "core/hex.h"
#include "core/str_cat.h"
#include "platform/ovtls/certificate.h"

namespace orvane {
namespace {

// Stands for personal data in every log form.
constexpr char kMask[] = "*****";

std::string PrintList(std::string_view name, const std::vector<ParticipantInfoUser>& users) {
  std::string text = StrCat(name, "(# = ", users.size(), "): [");
  for (const ParticipantInfoUser& user : users) {
    if (&user != &users.front()) text += ", ";
    text += user.printf();
  }
  return text + "]\n";
}

}  // namespace

std::string MeetingUserID::printf() const { return kMask; }

std::string meetingTypToStr(MeetingType type) {
  switch (type) {
    case MeetingType::kMain:
      return "master";
    case MeetingType::kBreakoutRoom:
      return "boroom";
    case MeetingType::kGreenRoom:
      return "greenroom";
  }
  return "???";
}

std::string MeetingDesc::printf() const {
  return StrCat("mid:", meeting_uuid, " typ: ", meetingTypToStr(type));
}

std::string MeetingDesc::printf_short() const {
  return StrCat("mid:", meeting_uuid.substr(0, 5), " typ: ", meetingTypToStr(type));
}

std::string MeetingParticipant::MapKey::printf() const {
  return StrCat("mu:[muid:", kMask, ",u:", unique_uid, "]");
}

std::string MeetingParticipant::printf() const {
  return StrCat("mp:[u:", kMask, ",uqid:", unique_uid, ",opt:", profile.options, ",hwid:", kMask,
                ",un:", kMask, "]");
}

std::string VerifiedIdentityAttestationData::printf() const {
  return StrCat("VerifiedIdentityAttestationData[name:", name.size(), ", email:", email.size(),
                ", adn: ", kMask, ", iss:", kMask, ", idp_type:", idp_type, "]");
}

void ParticipantInfoUserIdentity::set_x509_chain(const ovtls::CertificateChain& chain) {
  x509_chain_ = std::make_shared<ovtls::CertificateChain>(chain);
}

std::string ParticipantInfoUserIdentity::printf() const {
  return StrCat(verification_status_, ", email:", kMask, ", adn:", kMask, ", attested:", kMask);
}

bool ParticipantInfoUserIdentity::operator==(const ParticipantInfoUserIdentity& other) const {
  return id_visibility_ == other.id_visibility_ &&
         verification_status_ == other.verification_status_ &&
         identity_attestation_data_ == other.identity_attestation_data_ &&
         id_info_ == other.id_info_ && has_idp_attestation_ == other.has_idp_attestation_;
}

std::string ParticipantInfoUser::printf() const {
  return StrCat(
      "ParticipantInfoUser[uid:", kMask, ", ovid:", get_untrusted_ov_device_id().ToHexString(),
      ", pkp_hash:", hexEncode(get_pkp_hash()), ", pkp_full_hash:", hexEncode(get_pkp_full_hash()),
      ", dpk:", get_device_public_key_hex(), ", hidden: ", CanBeHidden(), ", pqc: ", IsPQCEnabled(),
      ", pqc_vers:", get_pqc_version(), ", ", get_participant().printf(), ", ",
      get_identity().printf(), "]");
}

std::string ParticipantInfoUser::printf_short() const {
  return StrCat("ParticipantInfoUser[uid:", kMask,
                ", ovid:", get_untrusted_ov_device_id().ToHexString().substr(0, 12),
                ", pkp_hash:", hexEncode(get_pkp_hash()).substr(0, 5),
                ", pkp_full_hash:", hexEncode(get_pkp_full_hash()).substr(0, 5),
                ", dpk:", get_device_public_key_hex().substr(0, 8), ", hidden: ", CanBeHidden(),
                ", pqc: ", IsPQCEnabled(), ", pqc_vers:", get_pqc_version(),
                ", vs:", static_cast<int32_t>(get_identity().get_verification_status()), ", ",
                get_participant().printf_short(), "]");
}

std::string ParticipantInfo::printf() const {
  return StrCat(PrintList("keyed", keyed), PrintList("left", left), PrintList("kicked", kicked),
                "is_locked: ", is_locked);
}

}  // namespace orvane

size_t std::hash<orvane::MeetingParticipant::MapKey>::operator()(
    const orvane::MeetingParticipant::MapKey& key) const {
  size_t seed = 0;
  for (const size_t value : {std::hash<std::string_view>()(orvane::ToStringView(key.muid.id)),
                             static_cast<size_t>(key.unique_uid)}) {
    seed ^= value + 0x9e3779b9 + (seed << 6) + (seed >> 2);
  }
  return seed;
}
