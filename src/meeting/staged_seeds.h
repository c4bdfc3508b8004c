#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "orvane/participant.h"
#include "platform/bytes.h"

namespace orvane {

// Seed messages that did not open, perhaps because they have overtaken the news of who leads.
//
// Anybody can send such messages, so each author has a quota of their own and cannot crowd out the
// next leader's. The oldest stay: only a pair's first message carries the KEM ciphertext, without
// which the later ones are useless.
//
// The board names the authors, and can name as many as it likes, so the whole queue has a limit
// too. A seed message has a couple of kilobytes; one far larger is nobody's.
class StagedSeeds {
 public:
  static constexpr size_t kMaxPerAuthor = 16;
  static constexpr size_t kMaxPayloadSize = 16 << 10;
  static constexpr size_t kMaxPayloads = 256;
  static constexpr size_t kMaxTotalSize = 1 << 20;

  void Add(const MeetingParticipant& author, const Bytes& payload) {
    if (payloads_.size() == kMaxPayloads || payload.size() > kMaxPayloadSize ||
        total_size_ + payload.size() > kMaxTotalSize) {
      return;
    }
    size_t& count = counts_[author.ToMapKey()];
    if (count == kMaxPerAuthor) return;
    ++count;
    total_size_ += payload.size();
    payloads_.push_back(payload);
  }

  // Oldest first.
  std::vector<Bytes> TakeAll() {
    counts_.clear();
    total_size_ = 0;
    return std::exchange(payloads_, {});
  }

 private:
  std::vector<Bytes> payloads_;
  std::map<MeetingParticipant::MapKey, size_t> counts_;
  size_t total_size_ = 0;
};

}  // namespace orvane
