/*
 * Keeps the list of server keys that signatures are checked against. An update builds a verifier
 * from the certificate chains of the answer, passes each offered key through it into a fresh list,
 * and swaps that list in only if something is in it. Until an update or an adoption has filled the
 * list, no signature verifies. One mutex guards the list, whose order also tells which key to try
 * first.
 */
#include "net/server_keys.h"

#include <algorithm>
#include <utility>

#include "core/hex.h"
#include "core/time_format.h"
#include "net/orvaned_client.h"
#include "net/server_key_verifier.h"
#include "net/telemetry.h"
#include "proto/orvaned/v1/server_keys.pb.h"

namespace orvane {

ServerKeys::ServerKeys(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(GetLog(), "ServerKeys") {}

void ServerKeys::InitWithVerifiedKeys(const KeyList& keys) {
  std::lock_guard lock(mutex_);
  if (keys_.empty()) keys_ = keys;
}

void ServerKeys::UpdateServerKeys(const ContextPtr& ctx) {
  // The request is answered before the other form takes the mutex, so a slow server holds up
  // nobody who is verifying a signature meanwhile.
  const v1::ServerKeysResponse answer = GCtx()->GetOVClient()->ServerKeys(ctx);
  UpdateServerKeys(ctx, answer.keys(), nullptr, answer.x509_certificate_chains(), MeetingDesc());
}

void ServerKeys::UpdateServerKeys(const ContextPtr& ctx, const OfferedKeys& keys,
                                  const v1::ServerKey* further_key, const CertificateChains& chains,
                                  const MeetingDesc& meeting) {
  try {
    // The guard lives inside the try block, so the mutex is free again before the handler below
    // logs and reports.
    std::lock_guard lock(mutex_);
    verifyAndStoreLocked(ctx, keys, further_key, chains);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "failed: ", error.what());
    if (GCtx()->HasTelemetry()) {
      GetTelemetry()->QueueUnexpectedError(ctx, {}, {}, {}, meeting.meeting_id,
                                           v1::UE_UPDATESERVERKEYS, std::current_exception());
    }
    // Rethrows the same object, so the caller still sees its type and codes.
    throw;
  }
}

void ServerKeys::verifyAndStoreLocked(const ContextPtr& ctx, const OfferedKeys& keys,
                                      const v1::ServerKey* further_key,
                                      const CertificateChains& chains) {
  // Comes first because its constructor throws on a chain without a staple or when all have
  // expired; `keys_` is then still untouched.
  const ServerKeyVerifier verifier(GCtx(), ctx, chains);
  KeyList verified;
  // The server chooses how many keys it offers, so those refused cost the log one line for the
  // whole answer: how many, and the first of them with its reason.
  size_t refused = 0;
  std::string first_refused;
  for (const v1::ServerKey& key : keys) {
    try {
      verified.push_back(verifier.verifyAndGetServerSigningKey(key));
    } catch (const std::exception& error) {
      // True for the first refusal only. With 3 of 5 keys refused, the text is built once and the
      // line ends in "(3 of 5 offered keys refused)".
      if (refused++ == 0) {
        first_refused =
            StrCat(hexEncode(key.key().key().key()), "\n", Lifespan(key.key().lifespan()).printf(),
                   "now: ", fmtTime(GetClock()->UTCnow()), "err: ", error.what());
      }
    }
  }
  if (refused > 0) {
    OV_LOG_ERROR(ctx, "invalid server key: ", first_refused, "\n(", refused, " of ", keys.size(),
                 " offered keys refused)");
  }
  try {
    // Goes to the front, so VerifyServerSignature() tries it before the others.
    if (further_key) verified.push_front(verifier.verifyAndGetServerSigningKey(*further_key));
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): see below
    // It is left out like any other: what it has signed will fail to verify.
  }

  // The list is replaced, not merged: a stored key that is not offered again is gone. If none
  // verified, the old list stays, and only an empty one leads to the throw.
  if (!verified.empty()) keys_ = std::move(verified);
  if (keys_.empty()) {
    OV_THROW_INTERNAL(kGeneric, kServerKeysUnverified,
                      "ServerKeys: failed to verify and store keys");
  }
}

void ServerKeys::VerifyServerSignature(const ContextPtr& ctx, std::string_view label,
                                       const HashForKey& hash,
                                       const wexabox::signing::DetachedSig& sig, UtcTime time) {
  std::lock_guard lock(mutex_);
  for (auto key = keys_.begin(); key != keys_.end(); ++key) {
    try {
      // The hash is computed anew for each key, since the signed text may contain the key. Coming
      // back without an exception means success.
      key->Verify(label, hash(key->PublicKey()), sig, time);
      // The next signature is most likely from the same key.
      keys_.splice(keys_.begin(), keys_, key);
      return;
    } catch (...) {
      // An exception from `hash` lands here too and counts as a failure of this key.
      const ErrorDesc error = ExceptionToErrorDesc(__func__, std::current_exception());
      // Keys overlap in turn, so meeting one outside its lifespan is routine.
      const bool routine = error.get_error_code() == ErrorCode::kKeyNotValidAtTime;
      Log(ctx, __func__, __LINE__,
          StrCat("failed to verify server sig using key [", key->PublicKeyHex(), " ",
                 key->GetLifespan().printf(), "], trying next key: ", error.printf()),
          routine ? LogLevel::kInfo : LogLevel::kError);
    }
  }
  const char* const reason = keys_.empty()
                                 ? "no server keys known"
                                 : "none of the server keys were able to verify the server sig";
  OV_LOG_ERROR(ctx, reason);
  OV_THROW(kGeneric, kNone, reason);
}

bool ServerKeys::HasServerKey(const wexabox::signing::PublicKey& key) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(keys_, [&](const auto& stored) { return stored.PublicKey() == key; });
}

IServerKeys::KeyList ServerKeys::GetVerifiedServerSigningKeys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

}  // namespace orvane
