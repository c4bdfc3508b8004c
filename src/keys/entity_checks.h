// The rules that mail and voicemail entities have in common.

#pragma once

#include <cstdint>
#include <optional>

#include "core/exceptions.h"
#include "core/key_access_error.h"

namespace orvane {

// The two encryption keys of an entity come from one seed, and a post-quantum box
// needs both. Throws ClientException if they cannot be such a pair.
template <typename ClassicalKey, typename PQKey>
void CheckEntityKeysAgree(const std::optional<ClassicalKey>& classical,
                          const std::optional<PQKey>& pq) {
  if (!pq) return;
  constexpr const char* kOperation = "sanity_check_creation";
  if (!classical) {
    OV_THROW_AS(kOperation, kGeneric, kEmailEntity,
                "classic key required if PQ key set for entity");
  }
  if (classical->get_generation() != pq->get_generation()) {
    OV_THROW_AS(kOperation, kGeneric, kEmailEntity,
                "classic and PQ generation mismatch for entity");
  }
  if (classical->get_key_type() != pq->get_key_type()) {
    OV_THROW_AS(kOperation, kGeneric, kEmailEntity, "classic and PQ key type mismatch for entity");
  }
}

// What a keys provider found for a key id, if that is key material. Throws KeyAccessError
// otherwise.
template <typename Seed, typename KeyType>
Seed ReadableSeedOrThrow(const std::optional<Seed>& found, uint32_t generation, KeyType type) {
  if (!found) {
    throw KeyAccessError(ErrorCode::kKeyUnavailable,
                         StrCat("requested seed's generation gen=", generation, ", type=", type,
                                " is not available"));
  }
  found->throw_if_invalid();
  return *found;
}

}  // namespace orvane
