// Small steps around the key finder that several of the mail service's requests take.

#pragma once

#include <stdexcept>

#include "core/context.h"
#include "keys/mail/entity.h"
#include "orvane/mail_types.h"

namespace orvane {
class GlobalContext;
}

namespace orvane::wmail {

// The id under which mail is boxed for the signed-in user.
email_crypto::EntityID own_entity_id(const GlobalContext& gctx);

// The entity's fingerprint, and how it compares with those on record.
SigchainFingerprintItem fingerprint_item_for(const ContextPtr& ctx, const GlobalContext& gctx,
                                             const EmailEntity& entity);

// Null if a batch lookup has no answer under `key`.
template <typename Answers>
const typename Answers::mapped_type* find_answer(const Answers& answers,
                                                 const typename Answers::key_type& key) {
  const auto found = answers.find(key);
  return found == answers.end() ? nullptr : &found->second;
}

// Like at(), with one text whatever the standard library, as it reaches the host.
template <typename Answers>
const typename Answers::mapped_type& require_answer(const Answers& answers,
                                                    const typename Answers::key_type& key) {
  if (const auto* answer = find_answer(answers, key)) return *answer;
  throw std::out_of_range("unordered_map::at: key not found");
}

}  // namespace orvane::wmail
