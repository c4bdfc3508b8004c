/*
 * Implements seed lookup over a fixed list, and the default filter that drops unreadable seeds
 * from a copy of a provider's list.
 */
#include "keys/voicemail/keys_provider.h"

namespace orvane::voicemail {

std::vector<Seed> IVoicemailKeysProvider::get_valid_seeds() const {
  std::vector<Seed> seeds = get_all_seeds();
  std::erase_if(seeds, [](const Seed& seed) { return !seed.is_valid(); });
  return seeds;
}

std::optional<Seed> StaticVoicemailKeysProvider::get_latest_seed() const {
  if (seeds_.empty()) return std::nullopt;
  return seeds_.back();
}

std::optional<Seed> StaticVoicemailKeysProvider::get_seed_by_kid(
    const voicemail_proto::VoicemailKID& kid,
    const std::optional<voicemail_proto::VoicemailKID>& alternative) const {
  for (const Seed& seed : seeds_) {
    // Neither id has priority: the earliest seed matching either one wins, even if it holds an
    // error.
    if (seed.equals(kid) || (alternative && seed.equals(*alternative))) return seed;
  }
  return std::nullopt;
}

}  // namespace orvane::voicemail
