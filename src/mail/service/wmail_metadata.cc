// The mail service's requests about labels, settings and subjects.

#include <algorithm>

#include "core/key_access_error.h"
#include "mail/finder/fingerprint_changes.h"
#include "mail/service/metadata_batch.h"
#include "mail/service/tasks.h"
#include "mail/service/wmail.h"

namespace orvane::wmail {
namespace {

using Decrypted = ErrorOrResult<MetadataDecryptionResponse>;

// This text labels a failed item as well as a failure of the whole batch.
constexpr char kDecryptionFailed[] = "error decrypting metadata";

// A type without a client configuration cannot be encrypted here, and the empty optional must be
// caught before it is dereferenced.
AsymmetricSigncryptConfig ClientConfigFor(UserSettingType type) {
  const auto config = user_setting_config_for_type(type).client;
  if (!config) OV_THROW_AS("operator()", kGeneric, kNotSupported, "unsupported type ", type);
  return *config;
}

// Any other entity has no key, or one whose seed nobody keeps: the text would be lost.
void RequireEndToEndReader(const NormalizedWmailAddress& owner,
                           const std::vector<EmailEntity>& entities) {
  // One end-to-end entity among the readers is enough. An empty list is refused too, because
  // none_of is true for an empty range.
  if (std::ranges::none_of(entities, entity_is_e2ee, &EmailEntity::get_entity_type)) {
    OV_THROW_AS("encryptMetadataInWorker", kGeneric, kEmailEntity,
                "no end-to-end identity to encrypt for: ", owner.str());
  }
}

// Exceptions become the error of this one item, so a ciphertext that cannot be decrypted leaves
// its neighbors in the batch untouched.
Decrypted DecryptItem(const ContextPtr& ctx, Manager& manager, const std::string& request_id,
                      const MetadataBatch& batch, size_t index, const UserSettingConfigs& configs) {
  try {
    return batch.Decrypt(index, configs);
  } catch (const KeyAccessError& error) {
    // An escrowee's Manager would refuse the notice, and that refusal would hide the error.
    if (error.get_error_code() == ErrorCode::kNeedsDeviceApproval && !manager.IsEscroweeManager()) {
      // The notice comes in addition to the error, which is still returned for the item. In a
      // batch, each item that needs approval pushes its own notice under the same request id.
      manager.PushNewTask<NeedDeviceApprovalTask>(ctx, request_id, error.get_approvers());
    }
    return error.ToErrorDesc();
  } catch (...) {
    return ExceptionToErrorDesc(kDecryptionFailed, std::current_exception());
  }
}

}  // namespace

// Labels, settings and subjects share the same two worker paths and differ in the UserSettingType
// they pass and in the task that carries the answer.
void Wmail::EncryptLabel(const std::string& request_id, const std::string& owner,
                         const std::string& label) {
  auto body = [=, this](const ContextPtr& ctx) {
    return encryptMetadataInWorker(ctx, request_id, owner, label, UserSettingType::LABEL);
  };
  runAsync<OnLabelEncryptedTask>(__func__, std::move(body), request_id);
}

void Wmail::DecryptLabel(const std::string& request_id, const std::string& owner,
                         const std::string& ciphertext) {
  auto body = [=, this](const ContextPtr& ctx) {
    // The method's name is written out because __func__ inside a lambda is "operator()". It ends
    // up as the argument of LookUpKeys.
    return decryptMetadataInWorker(ctx, request_id, "Wmail::DecryptLabel", owner, ciphertext,
                                   UserSettingType::LABEL);
  };
  runAsync<OnLabelDecryptedTask>(__func__, std::move(body), request_id);
}

void Wmail::DecryptLabelBatch(const std::string& request_id, const std::string& owner,
                              const std::vector<std::string>& ciphertexts) {
  auto body = [=, this](const ContextPtr& ctx) {
    return decryptMetadataInWorkerBatch(ctx, request_id, "Wmail::DecryptLabelBatch", owner,
                                        ciphertexts, UserSettingType::LABEL);
  };
  runAsync<OnLabelDecryptedBatchTask>(__func__, std::move(body), request_id);
}

void Wmail::EncryptUserSetting(const std::string& request_id, const std::string& owner,
                               const UserSettingType& type, const std::string& setting) {
  auto body = [=, this](const ContextPtr& ctx) {
    return encryptMetadataInWorker(ctx, request_id, owner, setting, type);
  };
  // The type goes to the task as well as to the body, so that the answer can be matched to the
  // setting it belongs to.
  runAsync<OnUserSettingEncryptedTask>(__func__, std::move(body), request_id, type);
}

void Wmail::DecryptUserSetting(const std::string& request_id, const std::string& owner,
                               const UserSettingType& type, const std::string& ciphertext) {
  auto body = [=, this](const ContextPtr& ctx) {
    return decryptMetadataInWorker(ctx, request_id, "Wmail::DecryptUserSetting", owner, ciphertext,
                                   type);
  };
  runAsync<OnUserSettingDecryptedTask>(__func__, std::move(body), request_id, type);
}

void Wmail::EncryptSubject(const std::string& request_id, const std::string& owner,
                           const std::string& subject) {
  auto body = [=, this](const ContextPtr& ctx) {
    return encryptMetadataInWorker(ctx, request_id, owner, subject, UserSettingType::SUBJECT);
  };
  runAsync<OnSubjectEncryptedTask>(__func__, std::move(body), request_id);
}

void Wmail::DecryptSubject(const std::string& request_id, const std::string& owner,
                           const std::string& ciphertext) {
  // A subject's answer is the bare plaintext, so the rest of the decryption response is dropped
  // here. The return type is spelled out because the two return statements have different types,
  // from which the lambda could not deduce one.
  auto body = [=, this](const ContextPtr& ctx) -> ErrorOrResult<std::string> {
    Decrypted subject = decryptMetadataInWorker(ctx, request_id, "Wmail::DecryptSubject", owner,
                                                ciphertext, UserSettingType::SUBJECT);
    if (subject.IsError()) return subject.GetError();
    return std::move(subject.GetResult().plaintext);
  };
  runAsync<OnSubjectDecryptedTask>(__func__, std::move(body), request_id);
}

// The steps run in a fixed order: find the readers, find the signer, compare fingerprints, require
// an end-to-end reader, encrypt. Each check ends the request before any ciphertext exists.
ErrorOrResult<std::string> Wmail::encryptMetadataInWorker(const ContextPtr& ctx,
                                                          const std::string& request_id,
                                                          const std::string& owner,
                                                          const std::string& plaintext,
                                                          UserSettingType type) const {
  // This runs outside the capture, so an unsupported type leaves as an exception and not as an
  // error result of this method.
  const AsymmetricSigncryptConfig config = ClientConfigFor(type);
  return invokeWithErrorCapture(__func__, [&]() -> ErrorOrResult<std::string> {
    GCtx()->CheckMinManifestVersion();
    IEmailKeyFinder& finder = *GCtx()->GetEmailKeyFinder();
    const NormalizedWmailAddress address(owner);
    const std::vector<EmailEntity> readers = finder.GetEntityFromEmail(ctx, address, {});
    const EmailEntity& mailbox = find_entity_by_email(address, readers);
    // The signer is the user's own address and not the owner's, so the two differ when the user
    // writes into a mailbox that goes by another address.
    const EmailEntityWithSecrets signer =
        finder.GetEntityWithSecretsFromEmail(ctx, ownAddress(), {}).first;

    // Changes are looked for before the end-to-end check. If a reader's fingerprint has changed
    // and no reader is end-to-end any more, the user hears of the change and not just of a missing
    // identity.
    std::vector<FingerprintChange> changes =
        fingerprint_changes_for_entities(ctx, GCtx()->GetContactStorage(), signer, readers);
    if (!changes.empty()) {
      // The returned error holds only a code and a text, so the list of changes travels in a task
      // of its own under the same request id.
      GetManager()->PushNewTask<FingerprintsChangedTask>(ctx, request_id, std::move(changes));
      return ErrorDesc(ErrorCode::kFingerprintChanged, "user fingerprint(s) changed");
    }
    RequireEndToEndReader(address, readers);
    return asymmetric_encrypt_metadata(mailbox, &signer, readers, plaintext, config);
  });
}

Decrypted Wmail::decryptMetadataInWorker(const ContextPtr& ctx, const std::string& request_id,
                                         const char* caller, const std::string& owner,
                                         const std::string& ciphertext,
                                         UserSettingType type) const {
  // A single ciphertext is a batch of one. Failures arrive on two levels: one of the whole batch
  // is thrown by GetResultOrRethrow, while one of the item is returned as the item's own error.
  auto batch = decryptMetadataInWorkerBatch(ctx, request_id, caller, owner, {ciphertext}, type);
  std::vector<Decrypted>& items = batch.GetResultOrRethrow();
  if (items.empty()) {
    return ErrorDesc(ErrorCode::kGeneric, "No result generated when decrypting metadata");
  }
  // The items live in the local batch, which nothing reads again, so the answer can be moved out
  // of it.
  return std::move(items.front());
}

// On success there is one result for each ciphertext, in the same order, and a result may itself
// be an error. For three ciphertexts of which the second is damaged, the answer holds a plaintext,
// an error and a plaintext.
ErrorOrResult<std::vector<Decrypted>> Wmail::decryptMetadataInWorkerBatch(
    const ContextPtr& ctx, const std::string& request_id, const char* caller,
    const std::string& owner, const std::vector<std::string>& ciphertexts,
    UserSettingType type) const {
  // Unlike encryption, this does not insist on a client configuration: the whole set is handed to
  // each item's decryption. The lookup stands outside the capture, so an exception from it is not
  // turned into an error result here.
  const UserSettingConfigs configs = user_setting_config_for_type(type);
  return invokeWithErrorCapture(kDecryptionFailed, [&]() -> ErrorOrResult<std::vector<Decrypted>> {
    GCtx()->CheckMinManifestVersion();
    MetadataBatch batch(ctx, *GCtx(), *this, NormalizedWmailAddress(owner), ciphertexts);
    // The keys are looked up once for all ciphertexts, and this must come before the first
    // Decrypt. A failure here fails the whole batch, because no item could be read without its
    // keys.
    if (const Status found = batch.LookUpKeys(caller); found.IsError()) return found.GetError();
    std::vector<Decrypted> items;
    items.reserve(ciphertexts.size());
    for (size_t index = 0; index < ciphertexts.size(); ++index) {
      // The index is the position in the ciphertexts given to the batch, which keeps the results
      // aligned with them.
      items.push_back(DecryptItem(ctx, *GetManager(), request_id, batch, index, configs));
    }
    return items;
  });
}

}  // namespace orvane::wmail
