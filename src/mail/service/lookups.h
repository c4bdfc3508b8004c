// Small steps around the key finder that several of the mail service's requests take.

#pragma once

#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/context.h"
#include "core/exceptions.h"
#include "core/logging.h"
#include "keys/mail/entity.h"
#include "mail/finder/load_batch.h"
#include "orvane/mail_types.h"
#include "platform/bucket_hash.h"
#include "user/email_key_finder.h"

namespace orvane {
class GlobalContext;
}

namespace orvane::wmail {

// The id under which mail is boxed for the signed-in user.
email_crypto::EntityID own_entity_id(const GlobalContext& gctx);

// The entity's fingerprint, and how it compares with those on record.
SigchainFingerprintItem fingerprint_item_for(const ContextPtr& ctx, const GlobalContext& gctx,
                                             const EmailEntity& entity);

// The keys of the readers of a batch of items, each asked for the newest generation that one of the
// items names. Anyone can write an item, and name a generation that does not exist, so a reader
// whose lookup fails for a generation is looked up again without: then only the items that need a
// generation which the keys lack fail, with the error of the lookup that asked for it.
struct ReaderKeys {
  IEmailKeyFinder::EntitiesWithSecretsById readers;
  std::unordered_map<std::string, ErrorDesc, TextBuckets> generation_errors;

  // The error of an item of the reader under `key` that needs `generation`, if there is one.
  std::optional<ErrorDesc> generationError(const std::string& key, uint32_t generation) const;
};
ReaderKeys look_up_reader_keys(const ContextPtr& ctx, IEmailKeyFinder& finder,
                               const IEmailKeyFinder::IdRequests& requests);

// The devices that all items of one signer name are required of the signer in one lookup, and
// anyone can write an item that names a device the signer lacks, which would fail them all. So each
// key whose answer to `requests` failed, and that named devices, is looked up once more through
// `look_up` with the same options but for the devices, and its answer in `answers` replaced: the
// item that names a device the signer lacks then fails alone, when its signature is checked against
// the signer's chain. One further lookup for the whole batch, whatever the items name.
//
// That lookup can only mend answers: where it fails as a whole, the failure is logged and the first
// answers stand. A cancellation (the caller's, or the service's at its end) or running out of
// memory is no failure of the lookup, and ends the batch as it would have ended the first one.
template <typename Requests, typename Answers, typename LookUp>
void look_up_again_without_devices(const ContextPtr& ctx, const LabelingLogger& logger,
                                   const Requests& requests, Answers& answers,
                                   const LookUp& look_up) {
  Requests again;
  for (const auto& [key, options] : requests) {
    const auto* answer = find_answer(answers, key);
    if (options.NeedSigningIDs().empty() || (answer != nullptr && !answer->IsError())) continue;
    KeyFindOptions without = options;
    without.ClearNeedSigningIDs();
    again.emplace(key, std::move(without));
  }
  if (again.empty()) return;
  try {
    for (auto& [key, answer] : look_up(again)) {
      if (again.contains(key)) answers.insert_or_assign(key, std::move(answer));
    }
  } catch (...) {
    rethrow_if_batch_ends(ctx);
    OV_LOG_AS(logger, "look_up_again_without_devices", ctx, kError,
              "the first answers stand: ", ExceptionToErrorDesc(std::current_exception()).printf());
  }
}

// Whether the answer says that the user is no delegate of the one looked up: the server holds no
// box of theirs for the user. Such an answer wins over one that only lacks a generation.
bool is_no_delegate(const IEmailKeyFinder::EntitiesWithSecretsById::mapped_type& answer);

}  // namespace orvane::wmail
