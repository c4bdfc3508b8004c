#include "meeting/lpl/device_key_history.h"

#include <algorithm>
#include <iterator>

#include "core/hex.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace orvane::lpl {

void DeviceKeyHistory::trackLeftUserDeviceKey(const ParticipantInfoUser& user) {
  Leave leave{.uid = user.get_uid(),
              .device_id = user.get_device_id(),
              .muid = user.get_participant().muid,
              .key = user.get_device_public_key_hex()};
  const std::lock_guard lock(mutex_);
  const uint64_t now = ++clock_;
  if (const auto known = leaves_.find(leave); known != leaves_.end()) {
    by_age_.erase(known->second);
    known->second = now;
    by_age_.emplace(now, known);
    return;
  }
  ++left_device_keys_[{leave.uid, leave.device_id}][leave.key];
  FirstUser& first =
      meeting_uid_device_keys_[leave.muid].try_emplace(leave.key, leave.uid).first->second;
  ++first.leaves;
  leave_bytes_ += leave.bytes();
  by_age_.emplace(now, leaves_.emplace(std::move(leave), now).first);
  while (leaves_.size() > kMaxLeaves) forgetLocked(by_age_.begin()->second);
  // As in the lists: ids too long for intake make room first, so that they push out no leave of
  // honest size, and the newest is kept whatever its size.
  while (leaves_.size() > 1 &&
         leave_bytes_ - by_age_.rbegin()->second->first.bytes() > kMaxLeaveBytes) {
    const auto newest = std::prev(by_age_.end());
    const auto oversize = std::find_if(by_age_.begin(), newest, [](const auto& aged) {
      return aged.second->first.bytes() > kMaxEntryBytes;
    });
    forgetLocked((oversize == newest ? by_age_.begin() : oversize)->second);
  }
}

void DeviceKeyHistory::forgetLocked(Leaves::iterator leave) {
  const Leave& gone = leave->first;
  const auto of_device = left_device_keys_.find({gone.uid, gone.device_id});
  if (--of_device->second.at(gone.key) == 0) of_device->second.erase(gone.key);
  if (of_device->second.empty()) left_device_keys_.erase(of_device);

  const auto of_muid = meeting_uid_device_keys_.find(gone.muid);
  FirstUser& first = of_muid->second.at(gone.key);
  if (--first.leaves == 0) {
    of_muid->second.erase(gone.key);
  } else if (first.uid == gone.uid) {
    // A forgotten leave decides nothing: the key now stands for the user of the oldest leave with
    // it that is kept, which is the gone user's own if one of theirs is.
    const auto same_key = [&](const Leaves::iterator& kept) {
      return kept != leave && kept->first.muid == gone.muid && kept->first.key == gone.key;
    };
    const auto kept_own = std::ranges::any_of(by_age_, [&](const auto& aged) {
      return same_key(aged.second) && aged.second->first.uid == gone.uid;
    });
    if (!kept_own) {
      const auto oldest =
          std::ranges::find_if(by_age_, [&](const auto& aged) { return same_key(aged.second); });
      first.uid = oldest->second->first.uid;
    }
  }
  if (of_muid->second.empty()) meeting_uid_device_keys_.erase(of_muid);

  leave_bytes_ -= gone.bytes();
  by_age_.erase(leave->second);
  leaves_.erase(leave);
}

bool DeviceKeyHistory::Contradicts(const ParticipantInfoUser& user) const {
  const std::string& key = user.get_device_public_key_hex();
  const auto is_other_key = [&key](const auto& seen) { return seen.first != key; };
  const auto is_other_user_and_key = [&](const auto& seen) {
    return seen.second.uid != user.get_uid() && is_other_key(seen);
  };

  const std::lock_guard lock(mutex_);
  const auto of_device = left_device_keys_.find({user.get_uid(), user.get_device_id()});
  if (of_device != left_device_keys_.end() &&
      std::ranges::any_of(of_device->second, is_other_key)) {
    return true;
  }
  const auto of_muid = meeting_uid_device_keys_.find(user.get_participant().muid);
  return of_muid != meeting_uid_device_keys_.end() &&
         std::ranges::any_of(of_muid->second, is_other_user_and_key);
}

bool DeviceKeyHistory::IsPseudonymised(const ParticipantInfoUser& user) const {
  const std::lock_guard lock(mutex_);
  return pseudonymised_participants_.contains(user.ToMapKey());
}

ParticipantInfoUser DeviceKeyHistory::Pseudonymise(const ParticipantInfoUser& user) {
  SecretArray<12> throwaway_key;
  wexabox::random::random_bytes(throwaway_key.data(), throwaway_key.size());
  const auto disguise = [&throwaway_key](ByteView id) {
    return hexEncode(wexabox::sha256::hmac_sha256(throwaway_key, id));
  };

  ParticipantInfoUser entry = user;
  entry.set_participant(
      {.muid = {ToBytes(disguise(user.get_meeting_uid()))},
       .unique_uid = FromBigEndian<uint64_t>(wexabox::random::random_bytes(sizeof(uint64_t))),
       .hwid = disguise(user.get_device_id()),
       .profile = user.get_participant().profile});

  // Each disguise is a new entry on the list, which keeps no more than kMaxLeaves of them: by the
  // time that one is forgotten here, the list no longer names it either. Forgetting it can only
  // put the same participant on the list under a new disguise, never show it undisguised.
  const std::lock_guard lock(mutex_);
  if (const auto [added, is_new] = pseudonymised_participants_.insert(user.ToMapKey()); is_new) {
    disguised_by_age_.push_back(added);
    if (disguised_by_age_.size() > kMaxLeaves) {
      pseudonymised_participants_.erase(disguised_by_age_.front());
      disguised_by_age_.pop_front();
    }
  }
  return entry;
}

}  // namespace orvane::lpl
