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
class StagedSeeds {
 public:
  static constexpr size_t kMaxPerAuthor = 16;

  void Add(const MeetingParticipant& author, const Bytes& payload) {
    size_t& count = counts_[author.ToMapKey()];
    if (count == kMaxPerAuthor) return;
    ++count;
    payloads_.push_back(payload);
  }

  // Oldest first.
  std::vector<Bytes> TakeAll() {
    counts_.clear();
    return std::exchange(payloads_, {});
  }

 private:
  std::vector<Bytes> payloads_;
  std::map<MeetingParticipant::MapKey, size_t> counts_;
};

}  // namespace orvane
