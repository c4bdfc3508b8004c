// The requests that open manifests: for a session, or on trial.

#include <algorithm>
#include <utility>

#include "core/key_access_error.h"
#include "net/orvaned_client.h"
#include "voicemail/key_finder.h"
#include "voicemail/manifest.h"
#include "voicemail/tasks.h"
#include "voicemail/voicemail.h"

namespace orvane::voicemail {
namespace {

// The latest of the reader's key generations that any of the manifests is boxed for.
uint32_t neededGeneration(const std::vector<std::string>& manifests, const EntityID& reader) {
  uint32_t generation = 1;
  for (const std::string& text : manifests) {
    const ManifestTransport transport = decode_manifest(text);
    if (const RecipientBox* box = find_recipient_box(transport, reader)) {
      generation = std::max(generation, box->recipient_encryption_kid().key_generation());
    }
  }
  return generation;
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

void Voicemail::OpenDecryptionSession(const std::string& session_id, const std::string& manifest) {
  const auto open = [this, session_id, manifest](const ContextPtr& ctx) {
    const ErrorOrResult<Responses> batch =
        openDecryptionSessionBatch(ctx, {{session_id, manifest}});
    GetManager()->PushNewTask<OnOpenDecryptionSessionTask>(
        ctx, session_id, batch.IsError() ? Status(batch.GetError()) : batch.GetResult()[0].result);
  };
  dispatch(__func__, open, refuseThrough<OnOpenDecryptionSessionTask>(session_id));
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
    const EntityWithSecrets secrets =
        findOwnSecrets(ctx, manifests, MissingGeneration::kFailsItsManifest);
    CanDecryptResponse response;
    for (const std::string& manifest : manifests) {
      response.results.push_back(tryManifest(manifest, secrets));
    }
    return response;
  };
  runAsync<OnCanDecryptTask>(__func__, try_all, request_id);
}

EntityWithSecrets Voicemail::findOwnSecrets(const ContextPtr& ctx,
                                            const std::vector<std::string>& manifests,
                                            MissingGeneration missing) const {
  const EntityID self(EntityType::E2E_USER, GCtx()->GetUID().str(), GetOVClient()->GetCloudID());
  KeyFindOptions options;
  options.SetNeedKeyGeneration(neededGeneration(manifests, self));
  options.SetSoftKeyGenerationFailures(missing == MissingGeneration::kFailsItsManifest);
  return key_finder_->GetEntityWithSecrets(ctx, self.ToProto(), options);
}

// What fails the whole batch comes before its first session is opened.
ErrorOrResult<Voicemail::Responses> Voicemail::openDecryptionSessionBatch(
    const ContextPtr& ctx, const std::vector<OpenDecryptionSessionRequest>& requests) {
  ErrorOrResult<Responses> outcome = invokeWithErrorCapture(__func__, [&] {
    std::vector<std::string> manifests;
    manifests.reserve(requests.size());
    for (const auto& request : requests) manifests.push_back(request.manifest);
    const EntityWithSecrets secrets =
        findOwnSecrets(ctx, manifests, MissingGeneration::kFailsTheLookup);
    Responses responses;
    for (const auto& request : requests) {
      responses.push_back(openDecryptionSessionInternal(ctx, secrets, request));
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
