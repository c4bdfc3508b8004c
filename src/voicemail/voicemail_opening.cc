// The requests that open manifests: for a session, or on trial.

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "core/key_access_error.h"
#include "net/orvaned_client.h"
#include "voicemail/key_finder.h"
#include "voicemail/manifest.h"
#include "voicemail/tasks.h"
#include "voicemail/voicemail.h"

namespace orvane::voicemail {
namespace {

// The generation of the reader's keys that each manifest is boxed for, 0 where it has no box for
// the reader. Anyone can send a voicemail, so a manifest that does not decode counts for none: it
// fails on its own when it is opened.
std::vector<uint32_t> ownBoxGenerations(const std::vector<std::string>& manifests,
                                        const EntityID& reader) {
  std::vector<uint32_t> generations;
  generations.reserve(manifests.size());
  for (const std::string& text : manifests) {
    uint32_t generation = 0;
    try {
      const ManifestTransport transport = decode_manifest(text);
      if (const RecipientBox* box = find_recipient_box(transport, reader)) {
        generation = box->recipient_encryption_kid().key_generation();
      }
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): decoded again when opened
    }
    generations.push_back(generation);
  }
  return generations;
}

// The latest of them, and at least 1.
uint32_t neededGeneration(const std::vector<uint32_t>& generations) {
  uint32_t needed = 1;
  for (const uint32_t generation : generations) needed = std::max(needed, generation);
  return needed;
}

// A session plays only the first recording.
ManifestEntry firstEntry(const voicemail_proto::VoicemailManifest& manifest) {
  if (manifest.entries().empty()) {
    OV_THROW_AS("operator()", kGeneric, kVoicemailManifest, "Manifest has no entries");
  }
  return {ToBytes(manifest.entries(0).key()), manifest.entries(0).ciphertext_length()};
}

CanDecryptResult tryManifest(const std::string& manifest, const EntityWithSecrets& secrets) {
  try {
    return CanDecryptResult(decrypt_manifest(manifest, secrets).is_pqc);
  } catch (const KeyAccessError& e) {
    return CanDecryptResult(e.get_error_code(), e.get_error_msg(), e.get_approvers());
  } catch (...) {
    const ErrorDesc error = ExceptionToErrorDesc("Voicemail::CanDecrypt", std::current_exception());
    return CanDecryptResult(error.get_error_code(), error.get_error_msg());
  }
}

}  // namespace

struct Voicemail::OwnSecrets {
  EntityWithSecrets secrets;
  uint32_t reached = 0;                  // Manifests boxed for a later generation fail,
  std::optional<ErrorDesc> beyond_keys;  // with this error.
};

void Voicemail::OpenDecryptionSession(const std::string& session_id, const std::string& manifest) {
  const auto open = [this, session_id, manifest](const ContextPtr& ctx) {
    GetManager()->PushNewTask<OnOpenDecryptionSessionTask>(
        ctx, session_id, OnlyResponse(openDecryptionSessionBatch(ctx, {{session_id, manifest}})));
  };
  dispatch(__func__, open, refuseThrough<OnOpenDecryptionSessionTask>(session_id));
}

Status OnlyResponse(const ErrorOrResult<std::vector<OpenDecryptionSessionResponse>>& batch) {
  if (batch.IsError()) return batch.GetError();
  // The batch answers each request, so an empty answer means that it is broken.
  if (batch.GetResult().empty()) return ErrorDesc(ErrorCode::kGeneric, "no decryption output");
  return batch.GetResult().front().result;
}

void Voicemail::OpenDecryptionSessionBatch(
    const std::string& request_id, const std::vector<OpenDecryptionSessionRequest>& requests) {
  const auto open = [this, request_id, requests](const ContextPtr& ctx) {
    GetManager()->PushNewTask<OnOpenDecryptionSessionBatchTask>(
        ctx, request_id, openDecryptionSessionBatch(ctx, requests));
  };
  dispatch(__func__, open, refuseThrough<OnOpenDecryptionSessionBatchTask>(request_id));
}

void Voicemail::CanDecrypt(const std::string& request_id, const CanDecryptRequest& request) {
  const auto try_all = [this, manifests = request.manifests](const ContextPtr& ctx) {
    const std::vector<uint32_t> generations = ownBoxGenerations(manifests, ownEntity());
    const OwnSecrets found = findOwnSecretsFor(
        ctx, generations, MissingGeneration::kFailsItsManifest, "Voicemail::CanDecrypt");
    CanDecryptResponse response;
    for (size_t i = 0; i < manifests.size(); ++i) {
      if (generations[i] > found.reached) {
        response.results.emplace_back(found.beyond_keys->get_error_code(),
                                      found.beyond_keys->get_error_msg());
      } else {
        response.results.push_back(tryManifest(manifests[i], found.secrets));
      }
    }
    return response;
  };
  runAsync<OnCanDecryptTask>(__func__, try_all, request_id);
}

EntityID Voicemail::ownEntity() const {
  return {EntityType::E2E_USER, GCtx()->GetUID().str(), GetOVClient()->GetCloudID()};
}

EntityWithSecrets Voicemail::findOwnSecrets(const ContextPtr& ctx, uint32_t generation,
                                            MissingGeneration missing) const {
  KeyFindOptions options;
  options.SetNeedKeyGeneration(generation);
  options.SetSoftKeyGenerationFailures(missing == MissingGeneration::kFailsItsManifest);
  return key_finder_->GetEntityWithSecrets(ctx, ownEntity().ToProto(), options);
}

// Anyone can send a voicemail, and name in its box a generation that the user's keys never
// reached; so when the lookup for the newest generation named fails, the keys are looked up again
// without it, and only the manifests boxed for a generation beyond those keys fail, with the first
// lookup's error. Only a failure of the second lookup fails them all.
Voicemail::OwnSecrets Voicemail::findOwnSecretsFor(const ContextPtr& ctx,
                                                   const std::vector<uint32_t>& generations,
                                                   MissingGeneration missing,
                                                   const char* caller) const {
  const uint32_t needed = neededGeneration(generations);
  try {
    return {.secrets = findOwnSecrets(ctx, needed, missing), .reached = needed};
  } catch (...) {
    if (needed == 1) throw;
    const std::exception_ptr first = std::current_exception();
    std::optional<EntityWithSecrets> known;
    try {
      known = findOwnSecrets(ctx, 1, missing);
    } catch (...) {
      std::rethrow_exception(first);
    }
    const uint32_t reached = known->get_latest_seed().get_key_generation();
    return {.secrets = std::move(*known),
            .reached = reached,
            .beyond_keys = ExceptionToErrorDesc(caller, first)};
  }
}

// What fails the whole batch comes before its first session is opened.
ErrorOrResult<Voicemail::Responses> Voicemail::openDecryptionSessionBatch(
    const ContextPtr& ctx, const std::vector<OpenDecryptionSessionRequest>& requests) {
  ErrorOrResult<Responses> outcome = invokeWithErrorCapture(__func__, [&] {
    std::vector<std::string> manifests;
    manifests.reserve(requests.size());
    for (const auto& request : requests) manifests.push_back(request.manifest);
    const std::vector<uint32_t> generations = ownBoxGenerations(manifests, ownEntity());
    const OwnSecrets found = findOwnSecretsFor(ctx, generations, MissingGeneration::kFailsTheLookup,
                                               "openDecryptionSessionBatch");

    Responses responses;
    for (size_t i = 0; i < requests.size(); ++i) {
      if (generations[i] > found.reached) {
        responses.push_back({.session_id = requests[i].session_id, .result = *found.beyond_keys});
        onAsyncCallError(GCtx(), ctx, found.beyond_keys->get_error_code());
      } else {
        responses.push_back(openDecryptionSessionInternal(ctx, found.secrets, requests[i]));
      }
    }
    return responses;
  });
  if (outcome.IsError()) onAsyncCallError(GCtx(), ctx, outcome.GetError().get_error_code());
  return outcome;
}

OpenDecryptionSessionResponse Voicemail::openDecryptionSessionInternal(
    const ContextPtr& ctx, const EntityWithSecrets& secrets,
    const OpenDecryptionSessionRequest& request) {
  OpenDecryptionSessionResponse response{.session_id = request.session_id};
  response.result = invokeWithErrorCapture(__func__, [&] {
    const decryptManifestResult opened = decrypt_manifest(request.manifest, secrets);
    response.is_pqc = opened.is_pqc;
    ManifestEntry entry = firstEntry(opened.manifest);
    const ScopedWipe wipe(entry.key);
    startSession(request.session_id, entry);
  });
  if (response.result.IsError()) {
    onAsyncCallError(GCtx(), ctx, response.result.GetError().get_error_code());
  }
  return response;
}

}  // namespace orvane::voicemail
