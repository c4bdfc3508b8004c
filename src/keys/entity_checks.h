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
  const auto refuse = [](const char* text) {
    OV_THROW_AS("sanity_check_creation", kGeneric, kEmailEntity, text);
  };
  if (!classical) refuse("classic key required if PQ key set for entity");
  if (classical->get_generation() != pq->get_generation()) {
    refuse("classic and PQ generation mismatch for entity");
  }
  if (classical->get_key_type() != pq->get_key_type()) {
    refuse("classic and PQ key type mismatch for entity");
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
