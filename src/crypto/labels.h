// Domain-separation labels. Each names the one purpose for which a key, box, signature or hash is
// made, so that it is useless for any other. Peers, the key server and stored data depend on every
// byte, irregular spellings included.
//
// A label reads Orvane-<scheme>-<scope>-<kind>-<name>. Its constant is k<Kind><Name>, with "Email"
// or "Voicemail" before the name for those schemes and "Server" for the scope ServerOnly.

#pragma once

#include <string_view>

namespace orvane::labels {

// Per-user keys and their boxes.
inline constexpr std::string_view kKdfPerUserX25519 = "Orvane-2-ClientOnly-KDF-PerUserX25519";
// A string_view over a literal leaves out the terminating zero, so size() is 39 here. Feeding in
// the zero as well would make 40 bytes, and so a different key.
inline constexpr std::string_view kKdfPerUserKyber768 = "Orvane-2-ClientOnly-KDF-PerUserKyber768";
inline constexpr std::string_view kKdfPerUserSymmetricKey =
    "Orvane-2-ClientOnly-KDF-PerUserSymmetricKey";
// This label and the commitment's differ only in the last word. That is enough for a KDF to give
// unrelated outputs from one secret, so swapping the two constants still builds and shows up only
// as values that do not match.
inline constexpr std::string_view kKdfPerUserRandomizationSeed =
    "Orvane-2-ClientOnly-KDF-PerUserRandomizationSeed";
inline constexpr std::string_view kKdfPerUserRandomizationCommitment =
    "Orvane-2-ClientOnly-KDF-PerUserRandomizationCommitment";
// Applications are numbered 0 to 3, and each has a seed, an X25519 and a Kyber768 label, twelve in
// all. The text has an underscore before the last part that the constant drops: Application0Seed
// stands for Application0_Seed.
inline constexpr std::string_view kKdfPerUserApplication0Seed =
    "Orvane-2-ClientOnly-KDF-PerUserApplication0_Seed";
inline constexpr std::string_view kKdfPerUserApplication1Seed =
    "Orvane-2-ClientOnly-KDF-PerUserApplication1_Seed";
inline constexpr std::string_view kKdfPerUserApplication2Seed =
    "Orvane-2-ClientOnly-KDF-PerUserApplication2_Seed";
inline constexpr std::string_view kKdfPerUserApplication3Seed =
    "Orvane-2-ClientOnly-KDF-PerUserApplication3_Seed";
// The number in the constant and the number in the text must agree. If the line for application 1
// said Application0 in its text, both applications would derive the same key from the same secret.
inline constexpr std::string_view kKdfPerUserApplication0X25519 =
    "Orvane-2-ClientOnly-KDF-PerUserApplication0_X25519";
inline constexpr std::string_view kKdfPerUserApplication1X25519 =
    "Orvane-2-ClientOnly-KDF-PerUserApplication1_X25519";
inline constexpr std::string_view kKdfPerUserApplication2X25519 =
    "Orvane-2-ClientOnly-KDF-PerUserApplication2_X25519";
inline constexpr std::string_view kKdfPerUserApplication3X25519 =
    "Orvane-2-ClientOnly-KDF-PerUserApplication3_X25519";
// The key type is part of the label, so an X25519 and a Kyber768 key stay unrelated even where
// both are derived from one seed.
inline constexpr std::string_view kKdfPerUserApplication0Kyber768 =
    "Orvane-2-ClientOnly-KDF-PerUserApplication0_Kyber768";
inline constexpr std::string_view kKdfPerUserApplication1Kyber768 =
    "Orvane-2-ClientOnly-KDF-PerUserApplication1_Kyber768";
inline constexpr std::string_view kKdfPerUserApplication2Kyber768 =
    "Orvane-2-ClientOnly-KDF-PerUserApplication2_Kyber768";
inline constexpr std::string_view kKdfPerUserApplication3Kyber768 =
    "Orvane-2-ClientOnly-KDF-PerUserApplication3_Kyber768";
// Here "Email" belongs to the name and the scheme is 2, so it follows PerUser in the constant.
// Labels of the Email scheme have it right after the kind, as in kKdfEmailSignedManifest. Unlike
// the application labels, these have no underscore before the last part.
inline constexpr std::string_view kKdfPerUserEmailSeed = "Orvane-2-ClientOnly-KDF-PerUserEmailSeed";
inline constexpr std::string_view kKdfPerUserEmailX25519 =
    "Orvane-2-ClientOnly-KDF-PerUserEmailX25519";
inline constexpr std::string_view kKdfPerUserEmailKyber768 =
    "Orvane-2-ClientOnly-KDF-PerUserEmailKyber768";
inline constexpr std::string_view kKdfPerUserEmailRandomizationSeed =
    "Orvane-2-ClientOnly-KDF-PerUserEmailRandomizationSeed";
inline constexpr std::string_view kKdfPerUserEmailRandomizationCommitment =
    "Orvane-2-ClientOnly-KDF-PerUserEmailRandomizationCommitment";
// The kind changes from KDF to AD here, and the prefix of the constant from kKdf to kAd.
inline constexpr std::string_view kAdPUKPropagation = "Orvane-2-ClientOnly-AD-PUKPropagation";
// The label above is a prefix of this one, so a comparison must cover the full length to tell them
// apart.
inline constexpr std::string_view kAdPUKPropagationPQ = "Orvane-2-ClientOnly-AD-PUKPropagationPQ";
// Each place that combines PQC and DH has its own label. In schemes 1, 2 and 3 the tail tells them
// apart: PUK, ForEscrowDevice, PGK, SigchainSeed or Meetings. The Email and Voicemail labels have
// no tail, as their scheme does that work.
inline constexpr std::string_view kKdfCombinePQCAndDHPUK =
    "Orvane-2-ClientOnly-KDF-CombinePQCAndDHPUK";
inline constexpr std::string_view kAdEscrowDevice = "Orvane-2-ClientOnly-AD-EscrowDevice";
inline constexpr std::string_view kAdEscrowDevicePQ = "Orvane-2-ClientOnly-AD-EscrowDevicePQ";
inline constexpr std::string_view kKdfCombinePQCAndDHForEscrowDevice =
    "Orvane-2-ClientOnly-KDF-CombinePQCAndDHForEscrowDevice";

// Per-group keys, their boxes and sigchain seed boxes. "PKG" is how peers spell two of them.
inline constexpr std::string_view kKdfPerGroupX25519 = "Orvane-3-ClientOnly-KDF-PerGroupX25519";
// Group keys have scheme 3 where user keys have 2. Replacing User with Group in a per-user label
// is therefore not enough to get its group counterpart: the digit changes too.
inline constexpr std::string_view kKdfPerGroupKyber768 = "Orvane-3-ClientOnly-KDF-PerGroupKyber768";
inline constexpr std::string_view kKdfPerGroupSymmetricKey =
    "Orvane-3-ClientOnly-KDF-PerGroupSymmetricKey";
inline constexpr std::string_view kKdfPerGroupRandomizationSeed =
    "Orvane-3-ClientOnly-KDF-PerGroupRandomizationSeed";
inline constexpr std::string_view kKdfPerGroupRandomizationCommitment =
    "Orvane-3-ClientOnly-KDF-PerGroupRandomizationCommitment";
// The group applications mirror the per-user ones, with the same numbers 0 to 3, the same three
// parts and the same underscore.
inline constexpr std::string_view kKdfPerGroupApplication0Seed =
    "Orvane-3-ClientOnly-KDF-PerGroupApplication0_Seed";
inline constexpr std::string_view kKdfPerGroupApplication1Seed =
    "Orvane-3-ClientOnly-KDF-PerGroupApplication1_Seed";
inline constexpr std::string_view kKdfPerGroupApplication2Seed =
    "Orvane-3-ClientOnly-KDF-PerGroupApplication2_Seed";
inline constexpr std::string_view kKdfPerGroupApplication3Seed =
    "Orvane-3-ClientOnly-KDF-PerGroupApplication3_Seed";
inline constexpr std::string_view kKdfPerGroupApplication0X25519 =
    "Orvane-3-ClientOnly-KDF-PerGroupApplication0_X25519";
inline constexpr std::string_view kKdfPerGroupApplication1X25519 =
    "Orvane-3-ClientOnly-KDF-PerGroupApplication1_X25519";
inline constexpr std::string_view kKdfPerGroupApplication2X25519 =
    "Orvane-3-ClientOnly-KDF-PerGroupApplication2_X25519";
inline constexpr std::string_view kKdfPerGroupApplication3X25519 =
    "Orvane-3-ClientOnly-KDF-PerGroupApplication3_X25519";
inline constexpr std::string_view kKdfPerGroupApplication0Kyber768 =
    "Orvane-3-ClientOnly-KDF-PerGroupApplication0_Kyber768";
inline constexpr std::string_view kKdfPerGroupApplication1Kyber768 =
    "Orvane-3-ClientOnly-KDF-PerGroupApplication1_Kyber768";
inline constexpr std::string_view kKdfPerGroupApplication2Kyber768 =
    "Orvane-3-ClientOnly-KDF-PerGroupApplication2_Kyber768";
inline constexpr std::string_view kKdfPerGroupApplication3Kyber768 =
    "Orvane-3-ClientOnly-KDF-PerGroupApplication3_Kyber768";
inline constexpr std::string_view kAdPGKPropagationViaPUK =
    "Orvane-3-ClientOnly-AD-PGKPropagationViaPUK";
// The spelling goes with the suffix: both labels that end in PQ say PKG, and both without it say
// PGK. The constants copy the text, so a search for one spelling finds only two of the four.
inline constexpr std::string_view kAdPKGPropagationViaPUKPQ =
    "Orvane-3-ClientOnly-AD-PKGPropagationViaPUKPQ";
inline constexpr std::string_view kAdPGKPropagationViaPGK =
    "Orvane-3-ClientOnly-AD-PGKPropagationViaPGK";
inline constexpr std::string_view kAdPKGPropagationViaPGKPQ =
    "Orvane-3-ClientOnly-AD-PKGPropagationViaPGKPQ";
inline constexpr std::string_view kKdfCombinePQCAndDHPGK =
    "Orvane-3-ClientOnly-KDF-CombinePQCAndDHPGK";
// The two seed labels share scheme 3 with the group keys, while the chain signatures that follow
// have scheme 2.
inline constexpr std::string_view kAdSeedPropagationPQ = "Orvane-3-ClientOnly-AD-SeedPropagationPQ";
inline constexpr std::string_view kKdfCombinePQCAndDHSigchainSeed =
    "Orvane-3-ClientOnly-KDF-CombinePQCAndDHSigchainSeed";

// Links of user chains, and what else belongs to chains.
inline constexpr std::string_view kSigUserRoot = "Orvane-2-SharedClient-Sig-UserRoot";
// The constant does not show that the scope is SharedClient. kSigBackupKeyV0 has the same prefix
// but the scope ClientOnly, so the scope has to be read from the text.
inline constexpr std::string_view kSigDeviceAdd = "Orvane-2-SharedClient-Sig-DeviceAdd";
// A rotation has two signature labels, this one and kSigDeviceRotateExisting. Adding and approving
// in one step is split in the same way. Since the label is part of what is signed, a signature
// made for the New side does not pass for the Existing one.
inline constexpr std::string_view kSigDeviceRotateNew = "Orvane-2-SharedClient-Sig-DeviceRotateNew";
inline constexpr std::string_view kSigDeviceAddAndApproveNew =
    "Orvane-2-SharedClient-Sig-DeviceAddAndApproveNew";
inline constexpr std::string_view kSigDeviceApprove = "Orvane-2-SharedClient-Sig-DeviceApprove";
inline constexpr std::string_view kSigDeviceRevoke = "Orvane-2-SharedClient-Sig-DeviceRevoke";
inline constexpr std::string_view kSigDeviceRotateExisting =
    "Orvane-2-SharedClient-Sig-DeviceRotateExisting";
inline constexpr std::string_view kSigPUKRotate = "Orvane-2-SharedClient-Sig-PUKRotate";
inline constexpr std::string_view kSigDeviceRenameExisting =
    "Orvane-2-SharedClient-Sig-DeviceRenameExisting";
inline constexpr std::string_view kSigDeviceAddAndApproveExisting =
    "Orvane-2-SharedClient-Sig-DeviceAddAndApproveExisting";
inline constexpr std::string_view kSigSetLockdown = "Orvane-2-SharedClient-Sig-SetLockdown";
// Approve, revoke, rotate and PUKRotate come again with the ending EscrowAdmin. The rotation has a
// single label here, without the split into New and Existing.
inline constexpr std::string_view kSigDeviceApproveEscrowAdmin =
    "Orvane-2-SharedClient-Sig-DeviceApproveEscrowAdmin";
inline constexpr std::string_view kSigDeviceRevokeEscrowAdmin =
    "Orvane-2-SharedClient-Sig-DeviceRevokeEscrowAdmin";
inline constexpr std::string_view kSigDeviceRotateEscrowAdmin =
    "Orvane-2-SharedClient-Sig-DeviceRotateEscrowAdmin";
inline constexpr std::string_view kSigPUKRotateEscrowAdmin =
    "Orvane-2-SharedClient-Sig-PUKRotateEscrowAdmin";
inline constexpr std::string_view kSigDeviceKeyAuthBundle =
    "Orvane-2-SharedClient-Sig-DeviceKeyAuthBundle";
// The scope is SharedServer, so the constant has no "Server" in it: that word marks ServerOnly
// alone.
inline constexpr std::string_view kKdfSigchainAccessToken =
    "Orvane-2-SharedServer-KDF-SigchainAccessToken";
// The kind is spelled Hash in mixed case, where KDF, AD and MAC are in capitals. The constants use
// one style for them all: kHash, kKdf, kAd, kMac.
inline constexpr std::string_view kHashUserFingerprint = "Orvane-2-ClientOnly-Hash-UserFingerprint";

// Device keys, local storage, backup keys, identity and seeds.
inline constexpr std::string_view kSigPostDeviceKey = "Orvane-1-SharedClient-Sig-PostDeviceKey";
// This text contains the whole of kKdfSecretStore, the next label, as its beginning. They are
// still two purposes, and a match by prefix would confuse them.
inline constexpr std::string_view kKdfSecretStoreEncryptionKeyFromKWK =
    "Orvane-1-ClientOnly-KDF-SecretStoreEncryptionKeyFromKWK";
inline constexpr std::string_view kKdfSecretStore = "Orvane-1-ClientOnly-KDF-SecretStore";
inline constexpr std::string_view kKdfSQLite = "Orvane-1-ClientOnly-KDF-SQLite";
// The version is part of the text, as "-v0" with a hyphen and a small v, while the constant ends
// in V0. The salt, the two KDF labels and the signature of backup keys all carry it, so a new
// version would need a new text for each.
inline constexpr std::string_view kSaltBackupKeyV0 = "Orvane-1-ClientOnly-Salt-BackupKey-v0";
inline constexpr std::string_view kKdfBackupKeyV0 = "Orvane-1-ClientOnly-KDF-BackupKey-v0";
// PQC stands before the version: BackupKeyPQC-v0, not BackupKey-v0-PQC.
inline constexpr std::string_view kKdfBackupKeyPQCV0 = "Orvane-1-ClientOnly-KDF-BackupKeyPQC-v0";
inline constexpr std::string_view kSigBackupKeyV0 = "Orvane-1-ClientOnly-Sig-BackupKey-v0";
inline constexpr std::string_view kMacSecurityCode = "Orvane-1-ClientOnly-MAC-SecurityCode";
inline constexpr std::string_view kSigIdentityAttestation =
    "Orvane-1-ClientOnly-Sig-IdentityAttestation";
// PQC occurs twice, as the scheme and again in the name PQC-D. The constant takes it from the name
// and drops the hyphen. This label and the next differ in their last letter only.
inline constexpr std::string_view kKdfPQCD = "Orvane-PQC-ClientOnly-KDF-PQC-D";
inline constexpr std::string_view kKdfPQCZ = "Orvane-PQC-ClientOnly-KDF-PQC-Z";

// Meetings.
inline constexpr std::string_view kKdfKeyMeetingSeed = "Orvane-1-ClientOnly-KDF-KeyMeetingSeed";
// PQC is joined with a hyphen here, whereas kKdfBackupKeyPQCV0 and the mail labels attach it
// directly. A label composed by adding "PQC" to the plain one would miss that hyphen.
inline constexpr std::string_view kKdfKeyMeetingSeedPQC =
    "Orvane-1-ClientOnly-KDF-KeyMeetingSeed-PQC";
inline constexpr std::string_view kKdfCombinePQCAndDHMeetings =
    "Orvane-1-ClientOnly-KDF-CombinePQCAndDHMeetings";
inline constexpr std::string_view kSigEncryptionKeyMeetingSeed =
    "Orvane-1-ClientOnly-Sig-EncryptionKeyMeetingSeed";
// The scope changes among the meeting labels: the two for bindings and kSigServerKey are
// SharedServer, while the other signature labels in this group are ClientOnly.
inline constexpr std::string_view kSigMeetingBindingRequest =
    "Orvane-1-SharedServer-Sig-MeetingBindingRequest";
inline constexpr std::string_view kSigMeetingBinding = "Orvane-1-SharedServer-Sig-MeetingBinding";
inline constexpr std::string_view kSigEncryptionKeyAnnouncement =
    "Orvane-1-ClientOnly-Sig-EncryptionKeyAnnouncement";
inline constexpr std::string_view kSigPQCAnnouncement = "Orvane-1-ClientOnly-Sig-PQCAnnouncement";
inline constexpr std::string_view kSigIdentityAnnouncement =
    "Orvane-1-ClientOnly-Sig-IdentityAnnouncement";
inline constexpr std::string_view kSigServerKey = "Orvane-1-SharedServer-Sig-ServerKey";
inline constexpr std::string_view kSigMeetingLockRequest =
    "Orvane-1-ClientOnly-Sig-MeetingLockRequest";
inline constexpr std::string_view kSigMeetingLockRejection =
    "Orvane-1-ClientOnly-Sig-MeetingLockRejection";
inline constexpr std::string_view kSigLeaderParticipantList =
    "Orvane-1-ClientOnly-Sig-LeaderParticipantList";
inline constexpr std::string_view kSigMeetingRejection = "Orvane-1-ClientOnly-Sig-MeetingRejection";
inline constexpr std::string_view kMeetingKeyObfuscation = "Pcrtxg-9-VipwvoXxdn-PS-Pqnfopkmt";
inline constexpr std::string_view kKdfKeySessionKey = "Orvane-1-ClientOnly-KDF-KeySessionKey";
// PQC stands in the place of the kind here, which is why the constant begins with kPqc.
inline constexpr std::string_view kPqcPairwiseKeyMix = "Orvane-1-ClientOnly-PQC-PairwiseKeyMix";

// Mail manifests, recipient boxes and access tokens.
inline constexpr std::string_view kKdfEmailSignedManifest =
    "Orvane-Email-ClientOnly-KDF-SignedManifest";
// Signed and unsigned manifests have separate labels, so one secret yields different keys for the
// two, and a manifest of one sort cannot be opened as the other.
inline constexpr std::string_view kKdfEmailUnsignedManifest =
    "Orvane-Email-ClientOnly-KDF-UnsignedManifest";
inline constexpr std::string_view kKdfEmailCombinePQCAndDH =
    "Orvane-Email-ClientOnly-KDF-CombinePQCAndDH";
// Here the longer PQC label comes before the plain one, the reverse of the order used for most
// pairs above.
inline constexpr std::string_view kKdfEmailBoxSharedKeyPQC =
    "Orvane-Email-ClientOnly-KDF-BoxSharedKeyPQC";
inline constexpr std::string_view kKdfEmailBoxSharedKey =
    "Orvane-Email-ClientOnly-KDF-BoxSharedKey";
inline constexpr std::string_view kSigEmailRecipientCommitment =
    "Orvane-Email-ClientOnly-Sig-RecipientCommitment";
// This is a signature label of the Email scheme. kKdfSigchainAccessToken also names a sigchain
// access token, but is a KDF label of scheme 2, so the two are not interchangeable.
inline constexpr std::string_view kSigEmailRecipientSigchainAccessToken =
    "Orvane-Email-SharedServer-Sig-RecipientSigchainAccessToken";

// Mail settings, labels, subjects, clips and notes.
inline constexpr std::string_view kKdfAsymmetricUserSettingSignature =
    "Orvane-2-ClientOnly-KDF-AsymmetricUserSettingSignature";
// Each kind of mail item mixes two schemes: its signature label has the scheme Email, and its KDF
// labels have scheme 2. So "Email" appears in this constant but not in
// kKdfAsymmetricUserSettingSignature.
inline constexpr std::string_view kSigEmailUserSettingSignature =
    "Orvane-Email-ClientOnly-Sig-UserSettingSignature";
inline constexpr std::string_view kKdfAsymmetricUserSettingSignaturePQC =
    "Orvane-2-ClientOnly-KDF-AsymmetricUserSettingSignaturePQC";
// The scope is ServerOnly, hence "Server" after the kind. The word is not in the name part of the
// text, which is just SymmetricUserSettingSignature.
inline constexpr std::string_view kKdfServerSymmetricUserSettingSignature =
    "Orvane-2-ServerOnly-KDF-SymmetricUserSettingSignature";
// Here "Server" does come from the name, ServerUserSettingSignature, as the scope is SharedServer.
// The same holds for the signature labels of server templates and server labels.
inline constexpr std::string_view kSigEmailServerUserSettingSignature =
    "Orvane-Email-SharedServer-Sig-ServerUserSettingSignature";
inline constexpr std::string_view kKdfServerAsymmetricUserSettingSignature =
    "Orvane-2-ServerOnly-KDF-AsymmetricUserSettingSignature";
inline constexpr std::string_view kKdfServerAsymmetricUserSettingSignaturePQC =
    "Orvane-2-ServerOnly-KDF-AsymmetricUserSettingSignaturePQC";
inline constexpr std::string_view kKdfAsymmetricUserSettingEmailTemplate =
    "Orvane-2-ClientOnly-KDF-AsymmetricUserSettingEmailTemplate";
// "Email" occurs twice, once for the scheme and once within the name UserSettingEmailTemplate. In
// the KDF constants for templates only the second is there.
inline constexpr std::string_view kSigEmailUserSettingEmailTemplate =
    "Orvane-Email-ClientOnly-Sig-UserSettingEmailTemplate";
inline constexpr std::string_view kKdfAsymmetricUserSettingEmailTemplatePQC =
    "Orvane-2-ClientOnly-KDF-AsymmetricUserSettingEmailTemplatePQC";
inline constexpr std::string_view kKdfServerSymmetricUserSettingEmailTemplate =
    "Orvane-2-ServerOnly-KDF-SymmetricUserSettingEmailTemplate";
inline constexpr std::string_view kSigEmailServerUserSettingEmailTemplate =
    "Orvane-Email-SharedServer-Sig-ServerUserSettingEmailTemplate";
inline constexpr std::string_view kKdfServerAsymmetricUserSettingEmailTemplate =
    "Orvane-2-ServerOnly-KDF-AsymmetricUserSettingEmailTemplate";
inline constexpr std::string_view kKdfServerAsymmetricUserSettingEmailTemplatePQC =
    "Orvane-2-ServerOnly-KDF-AsymmetricUserSettingEmailTemplatePQC";
// Labels have a symmetric KDF text on the client side, which the two user settings above have on
// the server side only.
inline constexpr std::string_view kKdfSymmetricLabels = "Orvane-2-ClientOnly-KDF-SymmetricLabels";
inline constexpr std::string_view kSigEmailLabel = "Orvane-Email-ClientOnly-Sig-Label";
inline constexpr std::string_view kKdfAsymmetricLabel = "Orvane-2-ClientOnly-KDF-AsymmetricLabel";
inline constexpr std::string_view kKdfAsymmetricLabelPQC =
    "Orvane-2-ClientOnly-KDF-AsymmetricLabelPQC";
inline constexpr std::string_view kKdfServerSymmetricLabel =
    "Orvane-2-ServerOnly-KDF-SymmetricLabel";
// Without the word Server in its name, this text would still differ from kSigEmailLabel by its
// scope, SharedServer against ClientOnly.
inline constexpr std::string_view kSigEmailServerLabel =
    "Orvane-Email-SharedServer-Sig-ServerLabel";
inline constexpr std::string_view kKdfServerAsymmetricLabel =
    "Orvane-2-ServerOnly-KDF-AsymmetricLabel";
inline constexpr std::string_view kKdfServerAsymmetricLabelPQC =
    "Orvane-2-ServerOnly-KDF-AsymmetricLabelPQC";
// Subjects, clips and notes follow one pattern of four: a symmetric KDF, a signature, an
// asymmetric KDF and its PQC form. None of the three has a server set.
inline constexpr std::string_view kKdfSymmetricSubject = "Orvane-2-ClientOnly-KDF-SymmetricSubject";
inline constexpr std::string_view kSigEmailSubject = "Orvane-Email-ClientOnly-Sig-Subject";
inline constexpr std::string_view kKdfAsymmetricSubject =
    "Orvane-2-ClientOnly-KDF-AsymmetricSubject";
inline constexpr std::string_view kKdfAsymmetricSubjectPQC =
    "Orvane-2-ClientOnly-KDF-AsymmetricSubjectPQC";
inline constexpr std::string_view kKdfSymmetricClip = "Orvane-2-ClientOnly-KDF-SymmetricClip";
inline constexpr std::string_view kSigEmailClip = "Orvane-Email-ClientOnly-Sig-Clip";
inline constexpr std::string_view kKdfAsymmetricClip = "Orvane-2-ClientOnly-KDF-AsymmetricClip";
inline constexpr std::string_view kKdfAsymmetricClipPQC =
    "Orvane-2-ClientOnly-KDF-AsymmetricClipPQC";
// The text ends in a small n, Symmetricnote, unlike SymmetricClip and AsymmetricNote. Correcting
// the case would change the derived key, and data stored under the old one could no longer be
// opened.
inline constexpr std::string_view kKdfSymmetricNote = "Orvane-2-ClientOnly-KDF-Symmetricnote";
inline constexpr std::string_view kSigEmailNote = "Orvane-Email-ClientOnly-Sig-Note";
inline constexpr std::string_view kKdfAsymmetricNote = "Orvane-2-ClientOnly-KDF-AsymmetricNote";
inline constexpr std::string_view kKdfAsymmetricNotePQC =
    "Orvane-2-ClientOnly-KDF-AsymmetricNotePQC";
inline constexpr std::string_view kKdfServerSymmetricImportError =
    "Orvane-2-ServerOnly-KDF-SymmetricImportError";
// Import errors have server labels only. Their signature name is plain ImportError, without the
// leading Server that ServerLabel has.
inline constexpr std::string_view kSigEmailImportError =
    "Orvane-Email-SharedServer-Sig-ImportError";
inline constexpr std::string_view kKdfServerAsymmetricImportError =
    "Orvane-2-ServerOnly-KDF-AsymmetricImportError";
inline constexpr std::string_view kKdfServerAsymmetricImportErrorPQC =
    "Orvane-2-ServerOnly-KDF-AsymmetricImportErrorPQC";

// Voicemail, whose keys are those of per-user application 1.
inline constexpr std::string_view kKdfVoicemailCombinePQCAndDH =
    "Orvane-Voicemail-ClientOnly-KDF-CombinePQCAndDH";
inline constexpr std::string_view kKdfVoicemailBoxSharedKeyPQC =
    "Orvane-Voicemail-ClientOnly-KDF-BoxSharedKeyPQC";
// The plain label is of kind AD, while its PQC partner above is of kind KDF. In the Email scheme
// both are KDF, so a voicemail label cannot be had by changing the scheme in the mail one.
inline constexpr std::string_view kAdVoicemailBoxSharedKey =
    "Orvane-Voicemail-ClientOnly-AD-BoxSharedKey";
// This too is AD, where the mail label for unsigned manifests is KDF.
inline constexpr std::string_view kAdVoicemailUnsignedManifest =
    "Orvane-Voicemail-ClientOnly-AD-UnsignedManifest";

}  // namespace orvane::labels
