/*
 * Turns the tail hashes of several chains into a short text that people can compare.
 * FPSigchainTails first checks that it was given the expected chain types, then fingerprint_hash
 * binds label, types and hashes into one hash, and fingerprint_encode shortens and groups it.
 */
#include "keys/fingerprint.h"

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/text.h"
#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "proto/client/fingerprint.pb.h"

namespace orvane {
namespace {

// 18 bytes are 36 hex digits, shown as nine groups of four; the rest of the hash is not displayed.
constexpr size_t kDisplayedBytes = 18;
constexpr size_t kDigitsPerGroup = 4;

ClientException NothingToHash(const std::string& text) {
  return ClientException(ErrorCode::kGeneric, "fingerprint_hash: " + text,
                         ExtCode::kEmptyFingerprint);
}

ClientException WrongTails(const std::string& message) {
  return ClientException(ErrorCode::kGeneric, message, ExtCode::kFingerprintTails);
}

}  // namespace

std::string fingerprint_hash(std::string_view label, const SigchainTailHashes& tails) {
  if (tails.empty()) throw NothingToHash("Empty hash map passed");
  if (label.empty()) throw NothingToHash("Empty ctx_str passed");

  client::SigchainFingerprintHashMaterial material;
  material.set_ctx_str(std::string(label));
  // Each hash goes in with its chain type, so swapping the hashes of two chains changes the
  // result.
  for (const auto& [chain_type, hash] : tails) {
    auto* tail = material.add_tails();
    tail->set_chain_type(static_cast<int64_t>(chain_type));
    tail->set_tail_hash(hash.hash());
  }
  return ToString(woofSha256(material));
}

// The bytes 1a 2b 3c become "1A2B 3C": a short input gives a shorter last group, and an empty one
// gives empty text.
std::string fingerprint_encode(ByteView raw) {
  const std::string digits = hexEncode(raw.first(std::min(raw.size(), kDisplayedBytes)));
  std::string text;
  for (size_t i = 0; i < digits.size(); i += kDigitsPerGroup) {
    if (i > 0) text += ' ';
    text += digits.substr(i, kDigitsPerGroup);
  }
  return ascii::to_upper(text);
}

FPSigchainTails::FPSigchainTails(std::string_view label, const std::vector<ChainType>& expected,
                                 SigchainTailHashes tails)
    : label_(label), tails_(std::move(tails)) {
  // Equal sizes plus the presence of each expected type rule out extra chains as well as missing
  // ones, provided `expected` has no repeats.
  if (tails_.size() != expected.size()) {
    throw WrongTails("FPSigchainTails: expected chain types size mismatch");
  }
  for (const ChainType chain_type : expected) {
    if (!tails_.contains(chain_type)) {
      throw WrongTails("FPSigchainTails: expected chain types: " + to_string(chain_type) +
                       " not passed");
    }
  }
}

orvaned::v1::LinkHash FPSigchainTails::GetHash(ChainType chain_type) const {
  const auto tail = tails_.find(chain_type);
  if (tail == tails_.end()) {
    throw WrongTails("GetHash: Cannot find hash for chain_type=" + to_string(chain_type));
  }
  return tail->second;
}

std::string FPSigchainTails::GetRawFingerprint() const {
  // Empty tails get past the constructor only when no types were expected. They give an empty
  // fingerprint here, where fingerprint_hash would throw.
  return tails_.empty() ? "" : fingerprint_hash(label_, tails_);
}

std::string FPSigchainTails::GetFingerprint() const {
  return fingerprint_encode(GetRawFingerprint());
}

FPUserSigchainTails::FPUserSigchainTails(SigchainTailHashes tails)
    : FPSigchainTails(labels::kHashUserFingerprint, {ChainType::USER, ChainType::ACCOUNT},
                      std::move(tails)) {}

}  // namespace orvane
