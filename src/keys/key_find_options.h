#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "orvane/ids.h"

namespace orvane {

// How fresh and how complete another user's keys must be when they are looked up.
//
// A setter changes this object and returns a copy of it, so in a chain of calls only the first
// changes the object that the chain started from.
class KeyFindOptions {
 public:
  // The oldest cached state that may be used; zero asks for the latest.
  std::chrono::milliseconds Freshness() const { return freshness_; }
  KeyFindOptions SetFreshness(std::chrono::milliseconds freshness) {
    freshness_ = freshness;
    return *this;
  }
  KeyFindOptions SetForceLatest() { return SetFreshness(std::chrono::milliseconds::zero()); }

  // Grants reading the recipient's sigchain.
  const std::string& RecipientSigchainAccessToken() const { return access_token_; }
  KeyFindOptions SetAccessToken(const std::string& token) {
    access_token_ = token;
    return *this;
  }

  // The per-user key generation that must be present.
  uint32_t NeedKeyGeneration() const { return need_key_generation_; }
  KeyFindOptions SetNeedKeyGeneration(uint32_t generation) {
    need_key_generation_ = generation;
    return *this;
  }

  // The devices whose signing keys must be present.
  std::set<OVDeviceID> NeedSigningIDs() const { return need_signing_ids_; }
  KeyFindOptions AddNeedSigningID(const OVDeviceID& device_id) {
    need_signing_ids_.insert(device_id);
    return *this;
  }
  void ClearNeedSigningIDs() { need_signing_ids_.clear(); }

  // Whether a missing generation is reported instead of thrown.
  bool SoftKeyGenerationFailures() const { return soft_key_generation_failures_; }
  KeyFindOptions SetSoftKeyGenerationFailures(bool soft) {
    soft_key_generation_failures_ = soft;
    return *this;
  }

  const std::string& AccountIDHint() const { return account_id_hint_; }
  KeyFindOptions SetAccountIDHint(const std::string& account_id) {
    account_id_hint_ = account_id;
    return *this;
  }

 private:
  std::chrono::milliseconds freshness_ = std::chrono::hours(48);
  std::string access_token_;
  uint32_t need_key_generation_ = 0;
  std::set<OVDeviceID> need_signing_ids_;
  bool soft_key_generation_failures_ = false;
  std::string account_id_hint_;
};

}  // namespace orvane
