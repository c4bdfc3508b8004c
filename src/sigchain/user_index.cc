#include "sigchain/user_index.h"

#include <algorithm>

namespace orvane::user_sigchain {
namespace {

using Table = std::unordered_map<std::string, uint64_t>;

// Two encryption keys, two commitments and four application keys.
constexpr size_t kIdentifiersPerGeneration = 8;

void remember(Table& table, const std::string& key, uint64_t value) {
  if (!key.empty()) table.try_emplace(key, value);
}

std::optional<uint64_t> look_up(const Table& table, const std::string& key) {
  const auto found = table.find(key);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

}  // namespace

void MemoryCache::init(const client::UserChainState& state) {
  *this = MemoryCache();
  puk_seqno_by_key_.reserve(kIdentifiersPerGeneration * state.puks_size());
  for (const client::PerUserKeyEntry& puk : state.puks()) update_puk_map(puk);
  for (const auto& [seqno, device] : state.devices()) {
    update_device_map(device);
    for (const auto& keys : device.previous_keys()) index_device_keys(keys, seqno);
  }
}

void MemoryCache::update_device_map(const client::UserSigchainDeviceEntry& device) {
  const uint64_t seqno = device.seqno().seqno();
  max_device_seqno_ = std::max(max_device_seqno_, seqno);
  remember(device_seqno_by_id_, device.device_id().device_id(), seqno);
  index_device_keys(device.keys(), seqno);
}

void MemoryCache::index_device_keys(const client::SigchainDevicePublicKeys& keys, uint64_t seqno) {
  remember(device_seqno_by_signing_kid_, keys.signing().kid(), seqno);
  remember(device_seqno_by_encryption_kid_, keys.encryption().kid(), seqno);
  remember(device_seqno_by_pq_hash_, keys.pq_public_key_hash(), seqno);
}

void MemoryCache::update_puk_map(const client::PerUserKeyEntry& puk) {
  const uint64_t seqno = puk.seqno().seqno();
  remember(puk_seqno_by_key_, puk.encryption().kid(), seqno);
  remember(puk_seqno_by_key_, puk.email_encryption().kid(), seqno);
  remember(puk_seqno_by_key_, puk.email_randomization_commitment().value(), seqno);
  remember(puk_seqno_by_key_, puk.randomization_commitment().value(), seqno);
  for (const auto& key : puk.application_encryption())
    remember(puk_seqno_by_key_, key.kid(), seqno);
  remember(puk_generation_by_annex_hash_, puk.pq_part_hash(), puk.generation().value());
}

std::optional<uint64_t> MemoryCache::find_device_by_signing_kid(const std::string& kid) const {
  return look_up(device_seqno_by_signing_kid_, kid);
}

std::optional<uint64_t> MemoryCache::find_device_by_encryption_kid(const std::string& kid) const {
  return look_up(device_seqno_by_encryption_kid_, kid);
}

std::optional<uint64_t> MemoryCache::find_device_by_kid(const std::string& kid) const {
  const std::optional<uint64_t> signer = find_device_by_signing_kid(kid);
  return signer ? signer : find_device_by_encryption_kid(kid);
}

std::optional<uint64_t> MemoryCache::find_device_by_pq_hash(const std::string& hash) const {
  return look_up(device_seqno_by_pq_hash_, hash);
}

std::optional<uint64_t> MemoryCache::find_device_by_id(const std::string& id) const {
  return look_up(device_seqno_by_id_, id);
}

std::optional<uint64_t> MemoryCache::find_puk_by_key(const std::string& identifier) const {
  return look_up(puk_seqno_by_key_, identifier);
}

std::optional<uint64_t> MemoryCache::find_puk_generation_by_pq_part(const std::string& hash) const {
  return look_up(puk_generation_by_annex_hash_, hash);
}

}  // namespace orvane::user_sigchain
