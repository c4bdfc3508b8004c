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
// Anybody can send such messages, so each author has a quota of their own. It goes by the meeting
// user id, which stays the same when a participant leaves and joins again under new unique ids.
// The oldest of an author's stay: only a pair's first message carries the KEM ciphertext, without
// which the later ones are useless.
//
// The board names the authors, and can name as many as it likes, so the whole queue has a limit
// too. A seed message has a couple of kilobytes; one far larger is nobody's. Once the queue is
// full, an author makes room at the cost of whoever has the most staged, if that is more than the
// author will have: the newest of theirs goes. An author's oldest message is never given up, so
// nobody who names one author can crowd out the next leader's first. Only the board, naming
// hundreds, can, as it can drop the message anyway; the follower then asks the leader again.
//
// The board picks the authors' ids too, as long as it likes, and each author staged is kept under
// its whole id once: the limit on the bytes counts those ids beside the payloads.
class StagedSeeds {
 public:
  static constexpr size_t kMaxPerAuthor = 16;
  static constexpr size_t kMaxPayloadSize = 16 << 10;
  static constexpr size_t kMaxPayloads = 256;
  static constexpr size_t kMaxTotalSize = 1 << 20;

  void Add(const MeetingParticipant& author, const Bytes& payload) {
    if (payload.size() > kMaxPayloadSize) return;
    const auto known = counts_.find(author.muid);
    // A new author's id is kept as well.
    const size_t cost = payload.size() + (known == counts_.end() ? author.muid.id.size() : 0);
    if (cost > kMaxTotalSize) return;
    const size_t count = known == counts_.end() ? 0 : known->second;
    if (count == kMaxPerAuthor) return;
    while (payloads_.size() == kMaxPayloads || total_size_ + cost > kMaxTotalSize) {
      if (!evictNewestOfMostStaged(count + 1)) return;
    }
    const auto counted = known == counts_.end() ? counts_.try_emplace(author.muid, 0).first : known;
    ++counted->second;
    total_size_ += cost;
    payloads_.push_back({counted, payload});
  }

  // Oldest first.
  std::vector<Bytes> TakeAll() {
    std::vector<Bytes> taken;
    taken.reserve(payloads_.size());
    for (Staged& staged : payloads_) taken.push_back(std::move(staged.payload));
    payloads_.clear();
    counts_.clear();
    total_size_ = 0;
    return taken;
  }

 private:
  using Counts = std::map<MeetingUserID, size_t>;
  struct Staged {
    Counts::iterator author;
    Bytes payload;
  };

  // Of an author with more than `than` staged, if any.
  bool evictNewestOfMostStaged(size_t than) {
    auto most = counts_.end();
    for (auto it = counts_.begin(); it != counts_.end(); ++it) {
      if (it->second > than && (most == counts_.end() || it->second > most->second)) most = it;
    }
    if (most == counts_.end()) return false;
    for (auto it = payloads_.end(); it != payloads_.begin();) {
      if ((--it)->author != most) continue;
      total_size_ -= it->payload.size();
      --most->second;
      payloads_.erase(it);
      return true;
    }
    return false;
  }

  std::vector<Staged> payloads_;
  // An author stays while any of theirs is staged: the oldest is never evicted.
  Counts counts_;
  size_t total_size_ = 0;  // Of the payloads and the authors' ids.
};

}  // namespace orvane
