#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/context.h"
#include "keys/key_find_options.h"
#include "keys/voicemail/entity.h"
#include "orvane/errors.h"

namespace orvane::voicemail {

struct EntityIDHash {
  size_t operator()(const EntityID& id) const {
    constexpr size_t kGoldenRatio = 2654435769;
    return std::hash<std::string>()(id.ToString()) + kGoldenRatio;
  }
};

struct EntityIDEqual {
  bool operator()(const EntityID& a, const EntityID& b) const {
    return a.GetType() == b.GetType() && a.GetID() == b.GetID() && a.GetCloudID() == b.GetCloudID();
  }
};

template <typename Value>
using EntityMap = std::unordered_map<EntityID, Value, EntityIDHash, EntityIDEqual>;

// Where the keys of voicemail recipients come from. Thread-safe. Every operation may block, and
// wants a worker context.
class IKeyFinder {
 public:
  virtual ~IKeyFinder() = default;

  // These two throw the entity's error. Only the signed-in user has secrets.
  virtual Entity GetEntity(const ContextPtr& ctx, const voicemail_proto::VoicemailEntityID& id,
                           const KeyFindOptions& options) = 0;
  virtual EntityWithSecrets GetEntityWithSecrets(const ContextPtr& ctx,
                                                 const voicemail_proto::VoicemailEntityID& id,
                                                 const KeyFindOptions& options) = 0;

  // A failure that concerns one entity is that entity's answer. An id whose type is no EntityType
  // gets none.
  virtual EntityMap<ErrorOrResult<Entity>> GetEntityBatch(
      const ContextPtr& ctx, const EntityMap<KeyFindOptions>& request) = 0;
};

}  // namespace orvane::voicemail
