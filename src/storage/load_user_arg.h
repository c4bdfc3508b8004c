// What one load of a user has to deliver, and how it may go about it.

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keys/key_find_options.h"
#include "keys/mail/address.h"
#include "orvane/identity.h"
#include "orvane/ids.h"
#include "orvane/participant.h"
#include "proto/client/fwd.h"
#include "proto/client/load_args.pb.h"
#include "sigchain/link_types.h"

namespace orvane {

// A plain value. A setter changes this request and returns it, so calls chain, on a temporary as on
// a named request. It copies nothing: a request that a loop adds to as often as others like, such
// as one for each device or address that a batch names, costs what it holds.
class LoadUserArg {
 public:
  static constexpr std::chrono::milliseconds kDefaultFreshness = std::chrono::hours(48);
  static constexpr std::chrono::milliseconds kRecent = std::chrono::minutes(5);

  explicit LoadUserArg(const UserID& uid);
  // For finding a correspondent's keys. These ask for the fingerprint too.
  LoadUserArg(const UserID& uid, const KeyFindOptions& options);
  LoadUserArg(const UserID& uid, const NormalizedWmailAddress& email,
              const KeyFindOptions& options);
  explicit LoadUserArg(const ParticipantInfoUser& participant);
  explicit LoadUserArg(client::LoadUserArg message) : arg_(std::move(message)) {}

  LoadUserArg& SetUID(const UserID& uid);
  UserID GetUID() const { return UserID(arg_.uid()); }
  bool HasUID() const { return !arg_.uid().empty(); }

  // How old the cached chains may be. With a freshness of zero they are always fetched again.
  LoadUserArg& SetFreshness(std::chrono::milliseconds freshness);
  LoadUserArg& SetForceLatest() { return SetFreshness(std::chrono::milliseconds::zero()); }
  LoadUserArg& SetRequireRecent() { return SetFreshness(kRecent); }
  std::chrono::milliseconds Freshness() const {
    return std::chrono::milliseconds(arg_.freshness());
  }
  // A cached user will do whatever its age.
  LoadUserArg& SetStaleOK(bool value) { return set(&Message::set_stale_ok, value); }
  bool StaleOK() const { return arg_.stale_ok(); }
  // Fail rather than ask the key server.
  LoadUserArg& SetNoNetwork(bool value) { return set(&Message::set_no_network, value); }
  bool NoNetwork() const { return arg_.no_network(); }
  // Verify every chain from its first link, whatever is cached.
  LoadUserArg& SetFromScratch(bool value) { return set(&Message::set_from_scratch, value); }
  bool FromScratch() const { return arg_.from_scratch(); }
  // Load the signed-in user's escrow administrator afresh, even if the load may change nothing.
  LoadUserArg& SetEscrowForceLatest(bool value) {
    return set(&Message::set_escrow_force_latest, value);
  }
  bool GetEscrowForceLatest() const { return arg_.escrow_force_latest(); }
  // Post no maintenance links, and leave the escrow administrator unloaded.
  LoadUserArg& SetNoMutationDuringLoad(bool value) {
    return set(&Message::set_no_mutation_during_load, value);
  }
  bool GetNoMutationDuringLoad() const { return arg_.no_mutation_during_load(); }
  // Do not wait for another thread's load of the same user.
  LoadUserArg& SetAllowNonExclusiveLock(bool value) {
    return set(&Message::set_allow_non_exclusive_lock, value);
  }
  bool AllowNonExclusiveLock() const { return arg_.allow_non_exclusive_lock(); }
  // Have the user carry what the load reports (User::GetLoadUserOutState).
  LoadUserArg& SetNeedLoadUserOutState(bool value) {
    return set(&Message::set_need_load_user_out_state, value);
  }
  bool NeedLoadUserState() const { return arg_.need_load_user_out_state(); }

  // Further chains. The fingerprint covers the account chain, so it implies that.
  LoadUserArg& SetNeedAccount(bool value) { return set(&Message::set_need_account, value); }
  bool NeedAccount() const { return arg_.need_account(); }
  LoadUserArg& SetNeedFingerprint(bool value) { return set(&Message::set_need_fingerprint, value); }
  bool NeedFingerprint() const { return arg_.need_fingerprint(); }
  bool NeedAccountImplied() const { return NeedAccount() || NeedFingerprint(); }
  LoadUserArg& SetAccountIDHint(const std::string& account_id);
  const std::string& AccountIDHint() const { return arg_.account_id_hint(); }
  LoadUserArg& SetNeedAllEmails();
  LoadUserArg& SetNeedAllChainsAndPreimages();
  bool NeedEmail() const { return arg_.need_email(); }
  // An escrow administrator's virtual user has no address.
  bool NeedEmailImplied() const;
  LoadUserArg& AddLoadEmail(const NormalizedWmailAddress& email);
  const Repeated<std::string>& GetEmailsToLoad() const { return arg_.emails_to_load(); }
  // Loaded like the above, and the load fails unless the user owns it.
  LoadUserArg& AddRequiredEmail(const NormalizedWmailAddress& email);
  const Repeated<std::string>& GetRequiredEmails() const { return arg_.required_emails(); }

  // Per-user keys that the user must have; generation 0 asks for nothing.
  LoadUserArg& SetNeedKeyGeneration(uint32_t generation);
  uint32_t NeedKeyGeneration() const { return arg_.need_key_generation().value(); }
  LoadUserArg& SetNeedSeedGeneration(uint32_t generation);
  uint32_t NeedSeedGeneration() const { return arg_.need_seed_generation().value(); }
  LoadUserArg& AddNeedPQKeyType(v1::PUKPQKeyType type);
  // Each is a v1::PUKPQKeyType.
  const google::protobuf::RepeatedField<int>& PQKeyTypes() const { return arg_.pq_key_types(); }
  // Missing keys of these three kinds cause a fetch, but do not fail the load.
  LoadUserArg& SetSoftKeyGenerationFailures(bool value) {
    return set(&Message::set_soft_key_generation_failures, value);
  }
  bool SoftKeyGenerationFailures() const { return arg_.soft_key_generation_failures(); }

  // Devices and links that the user's chain must have. Keys and links are listed once each.
  LoadUserArg& AddNeedSigningID(const OVDeviceID& device);
  std::vector<OVDeviceID> NeedSigningIDs() const;
  LoadUserArg& AddNeedSigningKID(const v1::KID& kid) { return AddNeedSigningKIDBatch({kid}); }
  LoadUserArg& AddNeedSigningKIDBatch(const std::vector<v1::KID>& kids);
  std::vector<v1::KID> NeedSigningKIDs() const;
  LoadUserArg& AddNeedTail(const v1::LinkHash& tail) { return AddNeedTailBatch({tail}); }
  LoadUserArg& AddNeedTailBatch(const std::vector<v1::LinkHash>& tails);
  std::vector<v1::LinkHash> NeedTails() const;
  // The administrator for whom the user must have an escrow device, with its key.
  LoadUserArg& SetNeedEscrowDeviceKey(const GroupMember& admin);
  std::optional<GroupMember> NeedEscrowDeviceKey() const;

  // What entitles this client to read the user's chains. The signed-in user's own are read with the
  // access token unless the use of this one is forced.
  LoadUserArg& SetSigchainToken(const v1::SigchainToken& token);
  LoadUserArg& SetRecipientEmailSigchainToken(const std::string& token);
  LoadUserArg& SetSenderEmailSigchainToken(const std::string& token);
  LoadUserArg& SetMeetingSigchainToken(const std::string& token);
  bool HasSigchainToken() const { return !GetSigchainToken().token().empty(); }
  const v1::SigchainToken& GetSigchainToken() const { return arg_.sigchain_access_token(); }
  LoadUserArg& SetForceSigchainTokenUse(bool value) {
    return set(&Message::set_force_sigchain_token_use, value);
  }
  bool ForceSigchainTokenUse() const { return arg_.force_sigchain_token_use(); }

  // A meeting participant's token, which also asks for what the participant chose to show.
  LoadUserArg& SetMeetingIST(const client::IdentitySharingToken& ist);
  const v1::IdentityVisibility& GetIdentityVisibility() const { return arg_.identity_visibility(); }
  LoadUserArg& SetMeetingUserID(const MeetingUserID& id);
  MeetingUserID GetMeetingUserID() const;

  const client::LoadUserArg& ToIPCRequestArg() const { return arg_; }
  // Empty: a request holds addresses and a bearer token.
  std::string printf() const { return {}; }

 private:
  using Message = client::LoadUserArg;

  LoadUserArg& set(void (Message::*flag)(bool), bool value) {
    (arg_.*flag)(value);
    return *this;
  }

  Message arg_;
};

// One request for each of several users, in ascending order of their ids.
class BatchLoadUserArgs {
 public:
  using Map = std::map<UserID, LoadUserArg>;

  BatchLoadUserArgs() = default;
  BatchLoadUserArgs(std::initializer_list<LoadUserArg> args);

  // Throws InvalidLoadUserArgException for a request without a user, or a second one for a user.
  void Add(LoadUserArg&& arg);
  void Add(const LoadUserArg& arg) { Add(LoadUserArg(arg)); }

  bool Contains(const UserID& uid) const { return args_.contains(uid); }
  Map::iterator find(const UserID& uid) { return args_.find(uid); }
  Map::const_iterator find(const UserID& uid) const { return args_.find(uid); }
  LoadUserArg& at(const UserID& uid) { return args_.at(uid); }
  const LoadUserArg& at(const UserID& uid) const { return args_.at(uid); }
  Map::iterator begin() { return args_.begin(); }
  Map::iterator end() { return args_.end(); }
  Map::const_iterator begin() const { return args_.begin(); }
  Map::const_iterator end() const { return args_.end(); }
  size_t size() const { return args_.size(); }
  bool empty() const { return args_.empty(); }

 private:
  UserID checkAndReturnKey(const LoadUserArg& arg) const;

  Map args_;
};

}  // namespace orvane
