#include "meeting/lpl/device_key_history.h"

#include <algorithm>

#include "core/hex.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace orvane::lpl {

void DeviceKeyHistory::trackLeftUserDeviceKey(const ParticipantInfoUser& user) {
  const std::string& key = user.get_device_public_key_hex();
  const std::lock_guard lock(mutex_);
  left_device_keys_[{user.get_uid(), user.get_device_id()}].insert(key);
  meeting_uid_device_keys_[user.get_participant().muid].try_emplace(key, user.get_uid());
}

bool DeviceKeyHistory::Contradicts(const ParticipantInfoUser& user) const {
  const std::string& key = user.get_device_public_key_hex();
  const auto is_other_key = [&key](const std::string& seen) { return seen != key; };
  const auto is_other_user_and_key = [&](const auto& seen) {
    return seen.second != user.get_uid() && is_other_key(seen.first);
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

  const std::lock_guard lock(mutex_);
  pseudonymised_participants_.insert(user.ToMapKey());
  return entry;
}

}  // namespace orvane::lpl
