/*
 * Fixes, for each kind of user setting and each side that may write it, the labels under which its
 * items are signed and their keys derived. The rows are compile-time constants built by one
 * helper, and a switch picks the client's and the server's row for a type. A reader has to derive
 * and verify under the labels that the writer used, so changing a row makes the items already
 * stored under it unreadable.
 */
#include "mail/crypto/signcrypt_config.h"

#include "core/exceptions.h"
#include "crypto/labels.h"

namespace orvane::wmail {
namespace {

using namespace labels;

// All four parameters have one type, so two labels in the wrong order still compile, and writing
// and reading back under the same row still succeeds.
constexpr AsymmetricSigncryptConfig row(std::string_view signature_label,
                                        std::string_view key_label,
                                        std::string_view asymmetric_label,
                                        std::string_view asymmetric_pqc_label) {
  // Settings outlive the device that wrote them.
  return {
      {signature_label, key_label, SignerRequirement::ANY}, asymmetric_label, asymmetric_pqc_label};
}

// In every row the "KDF" label signs and the "Sig" label derives. Every stored item depends on it.
constexpr auto kClientSignature =
    row(kKdfAsymmetricUserSettingSignature, kSigEmailUserSettingSignature,
        kKdfAsymmetricUserSettingSignature, kKdfAsymmetricUserSettingSignaturePQC);
// Signing and the classical seed have separate labels here, while kClientSignature uses one label
// for both. Stored items hold each row to the choice it has.
constexpr auto kServerSignature =
    row(kKdfServerSymmetricUserSettingSignature, kSigEmailServerUserSettingSignature,
        kKdfServerAsymmetricUserSettingSignature, kKdfServerAsymmetricUserSettingSignaturePQC);
constexpr auto kClientTemplate =
    row(kKdfAsymmetricUserSettingEmailTemplate, kSigEmailUserSettingEmailTemplate,
        kKdfAsymmetricUserSettingEmailTemplate, kKdfAsymmetricUserSettingEmailTemplatePQC);
constexpr auto kServerTemplate = row(
    kKdfServerSymmetricUserSettingEmailTemplate, kSigEmailServerUserSettingEmailTemplate,
    kKdfServerAsymmetricUserSettingEmailTemplate, kKdfServerAsymmetricUserSettingEmailTemplatePQC);
constexpr auto kClientLabel =
    row(kKdfSymmetricLabels, kSigEmailLabel, kKdfAsymmetricLabel, kKdfAsymmetricLabelPQC);
constexpr auto kServerLabel = row(kKdfServerSymmetricLabel, kSigEmailServerLabel,
                                  kKdfServerAsymmetricLabel, kKdfServerAsymmetricLabelPQC);
constexpr auto kClientSubject =
    row(kKdfSymmetricSubject, kSigEmailSubject, kKdfAsymmetricSubject, kKdfAsymmetricSubjectPQC);
constexpr auto kClientClip =
    row(kKdfSymmetricClip, kSigEmailClip, kKdfAsymmetricClip, kKdfAsymmetricClipPQC);
constexpr auto kClientNote =
    row(kKdfSymmetricNote, kSigEmailNote, kKdfAsymmetricNote, kKdfAsymmetricNotePQC);
constexpr auto kServerImportError =
    row(kKdfServerSymmetricImportError, kSigEmailImportError, kKdfServerAsymmetricImportError,
        kKdfServerAsymmetricImportErrorPQC);

}  // namespace

UserSettingConfigs user_setting_config_for_type(UserSettingType type) {
  switch (type) {
    case UserSettingType::SIGNATURE:
      return {kClientSignature, kServerSignature};
    case UserSettingType::VACATION_RESPONSE:
      OV_THROW(kGeneric, kNotSupported, "not supported");
    case UserSettingType::EMAIL_TEMPLATE:
      return {kClientTemplate, kServerTemplate};
    case UserSettingType::LABEL:
      return {kClientLabel, kServerLabel};
    case UserSettingType::SUBJECT:
      // The side that does not write this type is nullopt, so a caller has to test for it before
      // taking the labels.
      return {kClientSubject, std::nullopt};
    case UserSettingType::CLIP:
      return {kClientClip, std::nullopt};
    case UserSettingType::NOTE:
      return {kClientNote, std::nullopt};
    case UserSettingType::IMPORT_ERROR:
      return {std::nullopt, kServerImportError};
  }
  // Reached by a value that no case names, such as UserSettingType{8}: both sides are then
  // nullopt. As the switch has no default, a compiler that warns of unhandled enumerators can
  // point out a new type.
  return {};
}

}  // namespace orvane::wmail
