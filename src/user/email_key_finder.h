// How addresses and entity ids become mail entities.

#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context.h"
#include "keys/key_find_options.h"
#include "keys/mail/address.h"
#include "keys/mail/entity.h"
#include "keys/mail/entity_with_secrets.h"
#include "orvane/errors.h"
#include "platform/bucket_hash.h"

namespace orvane::wmail {

// Thread-safe. Every operation may ask the key server, so it blocks and wants a worker context.
//
// One address can stand for several entities: a virtual user is followed by its delegates. An id is
// the text that parseEntityID reads. A batch is answered under the keys that it was asked by.
class IEmailKeyFinder {
 public:
  // Received mail names the addresses and ids that are looked up, so they hash under the
  // process's key.
  using AddressRequests =
      std::unordered_map<NormalizedWmailAddress, KeyFindOptions, AddressBuckets>;
  using IdRequests = std::unordered_map<std::string, KeyFindOptions, TextBuckets>;
  using EntitiesByAddress =
      std::unordered_map<NormalizedWmailAddress, ErrorOrResult<std::vector<EmailEntity>>,
                         AddressBuckets>;
  using EntitiesById = std::unordered_map<std::string, ErrorOrResult<EmailEntity>, TextBuckets>;
  using EntitiesWithSecretsById =
      std::unordered_map<std::string, ErrorOrResult<std::shared_ptr<EmailEntityWithSecrets>>,
                         TextBuckets>;

  virtual ~IEmailKeyFinder() = default;

  // Throws InternalEntityDoesNotExist for an address that the key server does not know.
  virtual std::vector<EmailEntity> GetEntityFromEmail(const ContextPtr& ctx,
                                                      const NormalizedWmailAddress& address,
                                                      const KeyFindOptions& options) = 0;
  virtual std::pair<EmailEntityWithSecrets, std::vector<EmailEntity>> GetEntityWithSecretsFromEmail(
      const ContextPtr& ctx, const NormalizedWmailAddress& address,
      const KeyFindOptions& options) = 0;
  virtual EntitiesByAddress GetEntityFromEmailBatch(const ContextPtr& ctx,
                                                    const AddressRequests& requests) = 0;
  virtual EntitiesById GetEntityFromIdBatch(const ContextPtr& ctx, const IdRequests& requests) = 0;
  virtual EntitiesWithSecretsById GetEntityWithSecretsFromIdBatch(const ContextPtr& ctx,
                                                                  const IdRequests& requests) = 0;
};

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

// The first of `entities` that has the address. Throws ClientException if none has.
const EmailEntity& find_entity_by_email(const NormalizedWmailAddress& address,
                                        const std::vector<EmailEntity>& entities);

}  // namespace orvane::wmail
