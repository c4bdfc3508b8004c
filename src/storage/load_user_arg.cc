/*
 * Fills in and reads back the protobuf message that says what one load of a user must deliver, and
 * groups such requests by user. Setters write straight into the message, and those that imply more
 * call one another: a required address is also an address to load, which in turn asks for the
 * email chains. Wanted keys and links are appended as they come and freed of repeats only when
 * read. A batch takes its key from the request's own uid, so the uid has to be set before the
 * request is added.
 */
#include "storage/load_user_arg.h"

#include <string_view>
#include <unordered_set>

#include "core/chain_types.h"
#include "core/exceptions.h"
#include "core/hex.h"
#include "core/proto_values.h"
#include "core/user_ids.h"
#include "proto/client/meeting_message.pb.h"
#include "sigchain/access_token.h"

namespace orvane {
namespace {

using sigchain_utils::make_sigchain_token;

// The first of each group of `messages` that have the same `bytes`, in order.
template <typename Message>
std::vector<Message> withoutRepeats(const Repeated<Message>& messages,
                                    const std::string& (Message::*bytes)() const) {
  // The views point at the strings inside `messages`, so the accessor must return a reference to a
  // stored string and the list must not change while the loop runs.
  std::unordered_set<std::string_view> seen;
  std::vector<Message> unique;
  for (const Message& message : messages) {
    // `second` is true only when the bytes were not in the set yet, so hashes b, a, b give b, a.
    if (seen.insert((message.*bytes)()).second) unique.push_back(message);
  }
  return unique;
}

}  // namespace

// The message holds a plain count of milliseconds, so the default of 48 hours is stored as
// 172800000.
LoadUserArg::LoadUserArg(const UserID& uid) {
  arg_.set_uid(uid.str());
  arg_.set_freshness(kDefaultFreshness.count());
}

// The delegated constructor runs first, so the freshness from the options replaces the default.
// HasSigchainToken() goes by the token's text, so options without an access token still leave the
// request without one.
LoadUserArg::LoadUserArg(const UserID& uid, const KeyFindOptions& options) : LoadUserArg(uid) {
  SetRecipientEmailSigchainToken(options.RecipientSigchainAccessToken());
  SetFreshness(options.Freshness());
  SetNeedKeyGeneration(options.NeedKeyGeneration());
  SetSoftKeyGenerationFailures(options.SoftKeyGenerationFailures());
  SetAccountIDHint(options.AccountIDHint());
  for (const OVDeviceID& device : options.NeedSigningIDs()) AddNeedSigningID(device);
  SetNeedFingerprint(true);
}

// The address ends up both in the list to load and in the list of required ones.
LoadUserArg::LoadUserArg(const UserID& uid, const NormalizedWmailAddress& email,
                         const KeyFindOptions& options)
    : LoadUserArg(uid, options) {
  AddRequiredEmail(email);
}

// Freshness stays at the default here, and the fingerprint is not asked for.
LoadUserArg::LoadUserArg(const ParticipantInfoUser& participant)
    : LoadUserArg(UserID(participant.get_uid())) {
  SetMeetingUserID(participant.get_participant().muid);
}

LoadUserArg& LoadUserArg::SetUID(const UserID& uid) {
  arg_.set_uid(uid.str());
  return *this;
}

LoadUserArg& LoadUserArg::SetFreshness(std::chrono::milliseconds freshness) {
  arg_.set_freshness(freshness.count());
  return *this;
}

LoadUserArg& LoadUserArg::SetAccountIDHint(const std::string& account_id) {
  arg_.set_account_id_hint(account_id);
  return *this;
}

LoadUserArg& LoadUserArg::SetNeedAllEmails() {
  arg_.set_need_email(true);
  return *this;
}

// Leaves the fingerprint flag as it was, although NeedAccountImplied() becomes true.
LoadUserArg& LoadUserArg::SetNeedAllChainsAndPreimages() {
  arg_.set_need_preimages(true);
  arg_.set_need_account(true);
  return SetNeedAllEmails();
}

// Judged by the uid at the time of the call, so a later SetUID can change the answer while the
// flag itself stays set.
bool LoadUserArg::NeedEmailImplied() const { return NeedEmail() && !IsEscrowAdminUID(GetUID()); }

// Repeats are kept: an address added twice is listed twice.
LoadUserArg& LoadUserArg::AddLoadEmail(const NormalizedWmailAddress& email) {
  arg_.add_emails_to_load(email.str());
  return SetNeedAllEmails();
}

LoadUserArg& LoadUserArg::AddRequiredEmail(const NormalizedWmailAddress& email) {
  arg_.add_required_emails(email.str());
  return AddLoadEmail(email);
}

// The generation sits in a message of its own, which is created even for 0. The getter reads 0
// whether or not it exists.
LoadUserArg& LoadUserArg::SetNeedKeyGeneration(uint32_t generation) {
  arg_.mutable_need_key_generation()->set_value(generation);
  return *this;
}

LoadUserArg& LoadUserArg::SetNeedSeedGeneration(uint32_t generation) {
  arg_.mutable_need_seed_generation()->set_value(generation);
  return *this;
}

LoadUserArg& LoadUserArg::AddNeedPQKeyType(v1::PUKPQKeyType type) {
  arg_.add_pq_key_types(type);
  return *this;
}

LoadUserArg& LoadUserArg::AddNeedSigningID(const OVDeviceID& device) {
  *arg_.add_need_signing_ids() = ToProto(device);
  return *this;
}

// Unlike the keys and links below, a device that was added twice is listed twice.
std::vector<OVDeviceID> LoadUserArg::NeedSigningIDs() const {
  std::vector<OVDeviceID> devices;
  for (const v1::DeviceID& device : arg_.need_signing_ids()) devices.push_back(FromProto(device));
  return devices;
}

// Appends to what earlier calls added, and an empty batch changes nothing.
LoadUserArg& LoadUserArg::AddNeedSigningKIDBatch(const std::vector<v1::KID>& kids) {
  arg_.mutable_need_signing_kids()->Add(kids.begin(), kids.end());
  return *this;
}

// Two entries are the same if their `kid` bytes are, and the first stands for both.
std::vector<v1::KID> LoadUserArg::NeedSigningKIDs() const {
  return withoutRepeats(arg_.need_signing_kids(), &v1::KID::kid);
}

LoadUserArg& LoadUserArg::AddNeedTailBatch(const std::vector<v1::LinkHash>& tails) {
  arg_.mutable_need_tails()->Add(tails.begin(), tails.end());
  return *this;
}

std::vector<v1::LinkHash> LoadUserArg::NeedTails() const {
  return withoutRepeats(arg_.need_tails(), &v1::LinkHash::hash);
}

LoadUserArg& LoadUserArg::SetNeedEscrowDeviceKey(const GroupMember& admin) {
  *arg_.mutable_need_escrow_device_key() = GroupMemberToProto(admin);
  return *this;
}

// Presence is tested explicitly, because reading the unset field would yield a default member
// instead of none.
std::optional<GroupMember> LoadUserArg::NeedEscrowDeviceKey() const {
  if (!arg_.has_need_escrow_device_key()) return std::nullopt;
  return GroupMemberFromProto(arg_.need_escrow_device_key());
}

// A request has room for one token, so the recipient, sender and meeting setters replace each
// other's and the last call wins.
LoadUserArg& LoadUserArg::SetSigchainToken(const v1::SigchainToken& token) {
  *arg_.mutable_sigchain_access_token() = token;
  return *this;
}

LoadUserArg& LoadUserArg::SetRecipientEmailSigchainToken(const std::string& token) {
  return SetSigchainToken(make_sigchain_token(v1::SigchainToken::EMAIL_RECIPIENT_TOKEN, token));
}

LoadUserArg& LoadUserArg::SetSenderEmailSigchainToken(const std::string& token) {
  return SetSigchainToken(make_sigchain_token(v1::SigchainToken::EMAIL_SENDER_TOKEN, token));
}

LoadUserArg& LoadUserArg::SetMeetingSigchainToken(const std::string& token) {
  return SetSigchainToken(make_sigchain_token(v1::SigchainToken::MEETING_TOKEN, token));
}

// The visibility is replaced as a whole, while the need flags are only ever switched on. A second
// token that shows less therefore changes GetIdentityVisibility() but takes back no flag.
LoadUserArg& LoadUserArg::SetMeetingIST(const client::IdentitySharingToken& ist) {
  *arg_.mutable_identity_visibility() = ist.id_visibility();
  // What the participant hides leaves the request as it is.
  const v1::IdentifierVisibility& shown = ist.id_visibility().identifier();
  if (shown.email()) arg_.set_need_email(true);
  if (shown.third_identifier()) arg_.set_need_attestation(true);
  if (shown.fourth_identifier()) arg_.set_need_preimages(true);
  // The token arrives as raw bytes and is sent as hex text: bytes 01 and ab become "01ab".
  return SetMeetingSigchainToken(hexEncode(ist.auth_token()));
}

LoadUserArg& LoadUserArg::SetMeetingUserID(const MeetingUserID& id) {
  arg_.mutable_meeting_uid()->set_id(id.toString());
  return *this;
}

MeetingUserID LoadUserArg::GetMeetingUserID() const { return {ToBytes(arg_.meeting_uid().id())}; }

// The elements of an initializer list are const, so each request is copied. A refused one throws
// out of the constructor and no batch comes into being.
BatchLoadUserArgs::BatchLoadUserArgs(std::initializer_list<LoadUserArg> args) {
  for (const LoadUserArg& arg : args) Add(arg);
}

// The key is read before the request is moved from. A refusal is thrown before the move too, so
// both the batch and the caller's request stay as they were.
void BatchLoadUserArgs::Add(LoadUserArg&& arg) {
  UserID uid = checkAndReturnKey(arg);
  args_.emplace(std::move(uid), std::move(arg));
}

// The uid is checked for presence first, so the map never gets an empty key through Add.
UserID BatchLoadUserArgs::checkAndReturnKey(const LoadUserArg& arg) const {
  if (!arg.HasUID()) throw InvalidLoadUserArgException("load arg must specify a uid");
  UserID uid = arg.GetUID();
  if (Contains(uid)) {
    throw InvalidLoadUserArgException("duplicate user ID in batch args: " + uid.str());
  }
  return uid;
}

}  // namespace orvane
