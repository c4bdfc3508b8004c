/*
 * Checks a key pack step by step and turns it into a VerifiedKeyPack. Both public overloads hash
 * the pack and run the same inner routine, which compares hash and owner, proves the device key,
 * uses that key to check the other signatures, matches the annex to its hash and finally reads the
 * annex. The order matters, because later steps rely on what earlier ones have established. With
 * kSkipSignatures the hash, owner and annex comparisons still run, but the keys are returned as
 * the pack states them. A failure is reported to telemetry and then rethrown to the caller.
 */
#include "meeting/keying/key_pack_verifier.h"

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "crypto/labels.h"
#include "keys/domain_hashes.h"
#include "meeting/keying/annex.h"
#include "meeting/keying/key_pack_format.h"
#include "meeting/keying/log_failure.h"
#include "net/server_keys.h"
#include "net/telemetry.h"
#include "proto/client/key_pack.pb.h"
#include "proto/orvaned/v1/key_signing.pb.h"

namespace orvane {
namespace {

using KeyPack = client::ParticipantKeyPackP2;

// The owner as the pack itself states it. This stays a mere claim until verifyAndGetDeviceKey has
// checked the server's binding for it, and under kSkipSignatures it is never more than that.
MeetingParticipant OwnerOf(const KeyPack& pack) {
  return {{ToBytes(pack.meeting_user_id())}, pack.uqid(), pack.hwid(), {}};
}

// Empty where the pack has no such announcement.
ByteView AnnouncementAt(const KeyPack& pack, int slot) {
  // Announcements are told apart by position alone. A list that is too short and an empty string
  // at the slot look the same to callers: with one string present, slot 1 gives an empty view. The
  // view points into the pack, which must outlive it.
  const auto& announcements = pack.annex_1().spare_fields().spare_string();
  return slot < announcements.size() ? ByteView(announcements[slot]) : ByteView();
}

// A transport that carries no number counts as version 0; numbers after the first are ignored.
PKPPQCVersion VersionOf(const client::EncryptionKeyPQCAnnouncementTransport& transport) {
  const auto& numbers = transport.spare_fields().spare_uint32();
  return numbers.empty() ? 0 : numbers[0];
}

}  // namespace

void RequireSameParticipant(std::string_view operation, const MeetingParticipant& expected,
                            const MeetingParticipant& actual) {
  if (expected == actual) return;
  // The error is raised under the caller's operation name, so that it shows which check found the
  // mismatch.
  OV_THROW_AS(operation, kGeneric, kKeyPackParticipantMismatch,
              "unexpected uid, muid, or unique_uid. check_mp=", expected.printf_short(),
              "; mp=", actual.printf_short());
}

KeyPackVerifier::KeyPackVerifier(GlobalContext* gctx, const MeetingDesc& desc)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "PKPS", desc.printf_short()),
      desc_(desc),
      x509_tools_(gctx) {}

VerifiedKeyPack KeyPackVerifier::verifyParticipantKeyPack(const ContextPtr& ctx,
                                                          const KeyPack& pack,
                                                          const PKPHash& expected,
                                                          const MeetingParticipant* check_mp,
                                                          PKPVerifyMode mode) const {
  // The hash is computed inside the try block, so a failure there is reported like any other. The
  // bare rethrow keeps the exception's type for the caller.
  try {
    return verifyParticipantKeyPackInner(ctx, pack, PKPHash::CreateFromKeyPack(pack), &expected,
                                         check_mp, mode);
  } catch (...) {
    reportFailure(ctx, pack, std::current_exception());
    throw;
  }
}

VerifiedKeyPack KeyPackVerifier::verifyParticipantKeyPack(const ContextPtr& ctx,
                                                          const KeyPack& pack,
                                                          PKPVerifyMode mode) const {
  try {
    // With no expected hash or participant, both comparisons are skipped. The caller learns which
    // pack was checked from the hash in the result.
    return verifyParticipantKeyPackInner(ctx, pack, PKPHash::CreateFromKeyPack(pack), nullptr,
                                         nullptr, mode);
  } catch (...) {
    reportFailure(ctx, pack, std::current_exception());
    throw;
  }
}

VerifiedKeyPack KeyPackVerifier::verifyParticipantKeyPackInner(
    const ContextPtr& ctx, const KeyPack& pack, const PKPHash& hash, const PKPHash* expected,
    const MeetingParticipant* check_mp, PKPVerifyMode mode) const {
  // Done before any other field is used, so that everything below concerns the pack the caller
  // asked for.
  if (expected != nullptr && !hash.Matches(*expected)) {
    OV_THROW(kGeneric, kKeyPackHashMismatch, "actual PKP hash ", hash.toString(),
             " doesn't match expected PKP hash ", expected->toString());
  }

  const MeetingParticipant participant = OwnerOf(pack);
  if (check_mp != nullptr) RequireSameParticipant(__func__, *check_mp, participant);

  // The device key has to come first: the encryption key, identity and PQC signatures are all
  // checked with it.
  const SigningKeyVerifyingOnly device_key =
      verifyAndGetDeviceKey(ctx, participant, pack.device_key_announcement(), mode);
  // The encryption key is only parsed here. It is not proven to belong to the device key until
  // verifyEncryptionKey has returned.
  VerifiedKeyPack pkp{.hash = hash,
                      .encryption_key = wexabox::encryption::asymmetric::PublicKey::from_string(
                          pack.encryption_key_announcement().encryption_public_key()),
                      .signing_key = device_key,
                      .uid = pack.device_key_announcement().uid(),
                      .participant = participant};
  if (mode != PKPVerifyMode::kSkipSignatures) {
    verifyEncryptionKey(ctx, pack, pkp);
    verifyIdentitySignature(ctx, pack, device_key);
  }

  // Runs in both modes and must stay ahead of readAnnex. The challenge flag read there gets no
  // signature check of its own and rests on this match.
  if (!AnnexMatchesHash(pack)) {
    OV_THROW(kGeneric, kKeyPackAnnexMismatch,
             "hash mismatch on PKP annex for mp=", participant.printf(), " annex='",
             hexEncode(pack.annex_hash()), "' has_annex_1=", pack.has_annex_1(),
             " woof=", hexEncode(woofSha256(pack.annex_1())));
  }
  readAnnex(ctx, pack, mode, pkp);
  return pkp;
}

SigningKeyVerifyingOnly KeyPackVerifier::verifyAndGetDeviceKey(
    const ContextPtr& ctx, const MeetingParticipant& participant,
    const client::DeviceKeyAnnouncement& announcement, PKPVerifyMode mode) const {
  const SigningKeyVerifyingOnly device_key(
      wexabox::signing::PublicKey::from_string(announcement.device_public_key()));
  // In this mode the self signature, the server's binding and the expiry are all left unchecked.
  if (mode == PKPVerifyMode::kSkipSignatures) return device_key;

  // The request is rebuilt from the participant, the key and this verifier's own meeting instead
  // of being read from the pack. A pack made for another meeting therefore gives a different
  // request, and its signatures do not fit.
  const auto request = meetingBindingRequestWoof(UserID(announcement.uid()), participant,
                                                 device_key.PublicKey(), desc_);
  const auto self_sig = SignatureFromField(announcement.self_sig());
  // The self signature shows that whoever made the request holds the private half of the device
  // key.
  LoggingFailure(*this, ctx, __func__, "failed to verify self sig: ", [&] {
    device_key.Verify(labels::kSigMeetingBindingRequest, hashMeetingBindingRequestWOOF(request),
                      self_sig);
  });

  const Lifespan lifespan(announcement.lifespan());
  LoggingFailure(*this, ctx, __func__, "verifying server signature error: ", [&] {
    VerifyMeetingBinding(ctx, *GetServerKeys(), request, self_sig, lifespan,
                         SignatureFromField(announcement.server_sig()));
  });
  // The expiry is judged only after the lifespan has gone through the binding check, since until
  // then it is just a number in the pack. The error has its own code, so callers can tell an
  // expired pack from one that fails to verify.
  if (lifespan.Expired(GetClock())) {
    OV_THROW(kSignatureNotValidAtTime, kNone, "signature is not valid at this time point");
  }
  return device_key;
}

void KeyPackVerifier::verifyEncryptionKey(const ContextPtr& ctx, const KeyPack& pack,
                                          const VerifiedKeyPack& pkp) const {
  // The hash ties the encryption key to the meeting, the participant and the device key, so an
  // announcement copied into another pack does not verify.
  const Hash32 announced = encKeyAnnounceAssociatedHash(
      desc_, pkp.participant, pkp.signing_key.PublicKey(), pkp.encryption_key);
  LoggingFailure(*this, ctx, "verifyParticipantKeyPackInner",
                 "failed to verify encryption key announcement: ", [&] {
                   pkp.signing_key.Verify(
                       labels::kSigEncryptionKeyAnnouncement, announced,
                       SignatureFromField(pack.encryption_key_announcement().sig()));
                 });
}

void KeyPackVerifier::verifyIdentitySignature(const ContextPtr& ctx, const KeyPack& pack,
                                              const SigningKeyVerifyingOnly& device_key) const {
  // An identity is optional. Without one the pack can still pass, and readAnnex marks the identity
  // as not visible.
  if (!pack.annex_1().has_identity_announcement()) return;
  const client::IdentityAnnouncement& identity = pack.annex_1().identity_announcement();
  LoggingFailure(*this, ctx, __func__, "failed to verify identity announcement: ", [&] {
    // The signature covers `sig_material` only. readAnnex takes the cloud id from inside it, so a
    // new field read from elsewhere in the announcement would not be covered.
    device_key.Verify(labels::kSigIdentityAnnouncement, woofSha256(identity.sig_material()),
                      SignatureFromField(identity.sig()));
  });
}

void KeyPackVerifier::readAnnex(const ContextPtr& ctx, const KeyPack& pack, PKPVerifyMode mode,
                                VerifiedKeyPack& pkp) const {
  pkp.x509_chain = verifyX509Announcement(ctx, pack, pkp.participant);
  verifyPQCAnnouncement(ctx, pack, mode, pkp);

  const client::ParticipantKeyPackAnnex1& annex = pack.annex_1();
  const auto& flags = annex.spare_fields().spare_bool();
  // Flags go by position, and an empty list means false, hence the test before the index.
  pkp.must_send_challenges = !flags.empty() && flags[0];
  pkp.id_visibility.visible = annex.has_identity_announcement();
  // Without an identity announcement the protobuf getters return default instances, so this yields
  // a default id and does not fail.
  pkp.id_info.cloud_id = annex.identity_announcement().sig_material().cloud_id().id();
}

std::optional<ovtls::CertificateChain> KeyPackVerifier::verifyX509Announcement(
    const ContextPtr& ctx, const KeyPack& pack, const MeetingParticipant& participant) const {
  const ByteView serialized = AnnouncementAt(pack, kX509AnnouncementSlot);
  if (serialized.empty()) return std::nullopt;

  // Bytes that do not parse throw and fail the whole pack, unlike an identity that parses but does
  // not verify. No mode is passed in, so this also runs under kSkipSignatures.
  const auto announcement = LoggingFailure(
      *this, ctx, __func__,
      StrCat("failed to parse X509 announcement: mp: ", participant.printf(), " err: "),
      [&] { return ParseProtoOrThrow<client::X509Announcement>(serialized); });
  return x509_tools_.Verify(ctx, pack.device_key_announcement(), announcement, participant, desc_);
}

void KeyPackVerifier::verifyPQCAnnouncement(const ContextPtr& ctx, const KeyPack& pack,
                                            PKPVerifyMode mode, VerifiedKeyPack& pkp) const {
  const ByteView serialized = AnnouncementAt(pack, kPQCAnnouncementSlot);
  // A pack without a PQC key is accepted, and the PQC fields of `pkp` keep their initial values.
  if (serialized.empty()) return;

  const auto announcement = LoggingFailure(
      *this, ctx, __func__,
      StrCat("failed to parse PQC announcement: mp: ", pkp.participant.printf(), " err: "),
      [&] { return ParseProtoOrThrow<client::EncryptionKeyPQCAnnouncement>(serialized); });
  const client::EncryptionKeyPQCAnnouncementTransport& transport = announcement.transport();

  using wexabox::pqc::Mode;
  // The version has to be known before the key is read, because its capability decides whether the
  // bytes are taken as an MLKEM or a KYBER key.
  pkp.pqc_version = VersionOf(transport);
  pkp.pqc_key = wexabox::pqc::PublicKey::from_string(
      transport.pqc_public_key(),
      pkp.pqc_version.HasCap(PKPPQCVersion::Cap::kMLKEM) ? Mode::MLKEM : Mode::KYBER);
  if (mode == PKPVerifyMode::kSkipSignatures) return;

  // The hash also takes in the classic encryption key, so a PQC announcement cannot be paired with
  // a different one.
  pkp.signing_key.Verify(labels::kSigPQCAnnouncement,
                         PQCAnnouncementHash(desc_, pkp.participant, pkp.signing_key.PublicKey(),
                                             pkp.encryption_key, transport),
                         SignatureFromField(announcement.sig()));
}

void KeyPackVerifier::reportFailure(const ContextPtr& ctx, const KeyPack& pack,
                                    const std::exception_ptr& error) const {
  // Until the server's keys are known every pack fails, and that is no news.
  if (GetServerKeys()->GetVerifiedServerSigningKeys().empty()) return;
  OV_LOG_AS(*this, "verifyParticipantKeyPack", ctx, kError,
            "failed to verify PKP (posting to telemetry)");
  // The uid and participant come from a pack that has just failed, so they name whom it claims to
  // be from.
  GetTelemetry()->QueueUnexpectedError(
      ctx, /*self=*/{}, UserID(pack.device_key_announcement().uid()), OwnerOf(pack).muid,
      desc_.meeting_uuid, orvaned::v1::UE_PKPVERIFY, error);
}

}  // namespace orvane
