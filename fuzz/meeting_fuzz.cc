// What the meeting server and other participants control: board items and meeting values, and
// among those the key packs and the leader's participant list.

#include "core/compression.h"
#include "core/proto_util.h"
#include "core/versioned_bytes.h"
#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "fuzz/target.h"
#include "meeting/joined_meeting.h"
#include "meeting/keying/annex.h"
#include "meeting/lpl/heartbeat.h"
#include "meeting/lpl/link.h"
#include "proto/client/lpl.pb.h"
#include "proto/client/meeting_message.pb.h"
#include "testing/keying/list_meeting.h"
#include "testing/room/meeting_world.h"

namespace orvane::test {
namespace {

// A running meeting that Alice leads and Bob attends. An input may end it, but changes no key and
// admits nobody. Accepted means that it goes on.
class MeetingTarget : public FuzzTarget, protected MeetingWorld {
 public:
  MeetingTarget() {
    open();
    // An input may name a key pack that never comes.
    ParticipantKeyPacks::poll_for_meeting_value_timeout = std::chrono::milliseconds(1);
  }

  bool Run(const Input& input) final {
    const uint32_t generation = seats_[0]->Generation();
    const std::optional<MeetingKey> key = seats_[0]->Key(generation);
    deliver(input);
    Settle();
    // A new key is taken into use after a delay, which the next input must not see.
    if (mayRekey(input)) RunFor(kKeySwitchDelay);

    bool goes_on = true;
    bool refused = false;
    for (Seat* seat : seats_) {
      refused = refused || isRefusedBy(*seat);
      seat->client.app.log.Clear();
      seat->client.app.errors.Clear();
      if (!seat->aborts.empty()) {
        goes_on = false;
        continue;
      }
      if (!mayRekey(input)) {
        Expect(seat->Generation() == generation && seat->Key(generation) == key, "the key stays");
      }
      Expect(seat->Keyed() == Names{"alice", "bob"}, "the participant list stays");
    }
    if (!goes_on) {
      for (Seat* seat : seats_) room_->Leave(*seat);
      open();
    }
    return goes_on && !refused;
  }

 protected:
  static constexpr std::chrono::seconds kKeySwitchDelay{5};

  virtual void deliver(const Input& input) = 0;
  // Whether the input may, accepted, have the leader make a link with a new key.
  virtual bool mayRekey(const Input&) const { return false; }

  // The participants report what they refuse at the level of errors. Only a genuine rejection by
  // the leader is told to the host as well, and so it is an error line that an accepted input ends
  // in too.
  static bool isRefusedBy(const Seat& seat) {
    const std::vector<ErrorDesc> told = seat.client.app.errors.All();
    const bool rejected = std::ranges::any_of(told, [](const ErrorDesc& error) {
      const std::string text = error.printf();
      return text.find("rejected by host") != std::string::npos ||
             text.find("locked by host") != std::string::npos;
    });
    return !rejected && std::ranges::any_of(seat.client.app.log.All(), [](const LogLine& line) {
      return line.level >= LogLevel::kError;
    });
  }

  Room* room_ = nullptr;
  std::array<Seat*, 2> seats_{};
  std::vector<BulletinBoardItem> private_posts_;

 private:
  void open() {
    room_ = &NewRoom(StrCat("room-", ++rooms_opened_), MeetingType::kMain);
    room_->on_private_post = [this](const auto& item, const auto&) {
      private_posts_.push_back(item);
    };
    seats_ = {&Join("alice", *room_), &Join("bob", *room_)};
    // Bob may ask the leader to lock the meeting.
    seats_[1]->roles.setRole(ParticipantRole::kCohost);
    room_->on_private_post = nullptr;
  }

  int rooms_opened_ = 0;
};

// The variant picks the item's type, the author that the server claims for it, and whether the
// harness signs the item as that author would, so that what is behind the signature is reached.
// Mallory has no key, and signs with Bob's.
class BoardItems : public MeetingTarget {
 public:
  std::vector<Input> Seeds() override {
    std::vector<BulletinBoardItem> items = room_->Board();
    items.insert(items.end(), private_posts_.begin(), private_posts_.end());

    std::vector<Input> seeds;
    for (uint8_t variant = 0; variant < kVariants; ++variant) {
      const std::string type = typeOf(variant);
      const size_t author = variant % kAuthors;
      const auto item = std::ranges::find_if(items, [&](const BulletinBoardItem& item) {
        return item.type == type && author < seats_.size() && item.from == seats_[author]->me;
      });
      if (item != items.end()) {
        if (!isSigned(variant))
          seeds.push_back({variant, ToString(checkAndStripVersion(item->data))});
        continue;
      }
      // Only the leader's rejections and a co-host's requests are heeded; a request is signed
      // for the tail of the moment, so only the harness's signing keeps it valid.
      if (std::ranges::find(kSigned, type) == std::end(kSigned)) continue;
      if (type == lpl::kLockRequestItemType ? author == 1 && isSigned(variant) : author == 0) {
        seeds.push_back({variant, signAs(type, unsignedOf(type), author)});
      }
    }
    return seeds;
  }

 private:
  static constexpr size_t kAuthors = 3;
  static constexpr const char* kTypes[] = {kPKPItemType,
                                           kISTItemType,
                                           kMeetingSeedItemType,
                                           kRejectionItemType,
                                           lpl::kLockRequestItemType,
                                           lpl::kLockRejectionItemType};
  static constexpr uint8_t kVariants = 2 * kAuthors * std::size(kTypes);
  static constexpr const char* kSigned[] = {kRejectionItemType, lpl::kLockRequestItemType,
                                            lpl::kLockRejectionItemType};

  static std::string typeOf(uint8_t variant) {
    return kTypes[variant / kAuthors % std::size(kTypes)];
  }
  static bool isSigned(uint8_t variant) { return variant / (kAuthors * std::size(kTypes)) % 2; }

  static std::string unsignedOf(const std::string& type) {
    if (type == lpl::kLockRequestItemType) {
      client::MeetingLockRequest request;
      request.mutable_sigmat_transport()->set_lock(true);
      return request.SerializeAsString();
    }
    if (type == lpl::kLockRejectionItemType) {
      client::MeetingLockRejection rejection;
      rejection.mutable_sigmat_transport();
      return rejection.SerializeAsString();
    }
    client::MeetingRejectionRequest rejection;
    rejection.mutable_sigmat_transport();
    return rejection.SerializeAsString();
  }

  // The tail that the leader signs its list up to, which a lock request's signature covers.
  std::string tail() const {
    const auto heartbeat = ParseProtoOrThrow<client::LPLHeartbeat>(
        checkAndStripVersion(room_->values().at(lpl::kHeartbeatKey)));
    return heartbeat.data().tail().hash();
  }

  template <typename Message, typename Material>
  static std::string signedWith(const std::string& data, const DeviceKey& key,
                                std::string_view label,
                                const std::function<void(Material&)>& fill) {
    Message message;
    if (!message.ParseFromString(data)) return data;
    Material material;
    *material.mutable_transport() = message.sigmat_transport();
    fill(material);
    message.set_sig(key.Sign(label, woofSha256(material)).to_string());
    return message.SerializeAsString();
  }

  // The data signed as `author` signs an item of that type, or as it is if it does not parse.
  std::string signAs(const std::string& type, const std::string& data, size_t author) const {
    const DeviceKeyPtr key = seats_[std::min<size_t>(author, 1)]->client.device_key();
    const auto rejected = [](auto& material) { material.set_rejected(true); };
    if (type == lpl::kLockRequestItemType) {
      return signedWith<client::MeetingLockRequest, client::MeetingLockRequestSigMaterial>(
          data, *key, labels::kSigMeetingLockRequest,
          [&](auto& material) { material.mutable_tail()->set_hash(tail()); });
    }
    if (type == lpl::kLockRejectionItemType) {
      return signedWith<client::MeetingLockRejection, client::MeetingLockRejectionSigMaterial>(
          data, *key, labels::kSigMeetingLockRejection, rejected);
    }
    if (type == kRejectionItemType) {
      return signedWith<client::MeetingRejectionRequest, client::MeetingRejectionSigMaterial>(
          data, *key, labels::kSigMeetingRejection, rejected);
    }
    return data;
  }

  // Locking the meeting is a new link of the list, and the leader gives each link a key.
  bool mayRekey(const Input& input) const override {
    return typeOf(input.variant) == lpl::kLockRequestItemType;
  }

  void deliver(const Input& input) override {
    const MeetingParticipant authors[kAuthors] = {
        seats_[0]->me, seats_[1]->me, {.muid = {ToBytes("muid-mallory")}, .hwid = "unknown"}};
    const size_t author = input.variant % kAuthors;
    const std::string type = typeOf(input.variant);
    const std::string data =
        isSigned(input.variant) ? signAs(type, input.data, author) : input.data;
    const BulletinBoardItem item(authors[author], type, prependLatestVersion(data));
    // What is not on the board is for the one who would take it: a request for the leader, and
    // a seed or a rejection for Bob.
    for (const Seat* seat : seats_) {
      const bool for_leader = type == lpl::kLockRequestItemType;
      const bool for_bob = type != kPKPItemType && type != kISTItemType && !for_leader;
      if ((!for_leader || seat == seats_[0]) && (!for_bob || seat == seats_[1])) {
        room_->PostTo(item, seat->me);
      }
    }
  }
};

// The variant picks one of the meeting's values to overwrite.
class MeetingValues : public MeetingTarget {
 public:
  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    for (const auto& [key, value] : room_->values()) {
      seeds.push_back({static_cast<uint8_t>(seeds.size()), ToString(checkAndStripVersion(value))});
    }
    return seeds;
  }

 private:
  void deliver(const Input& input) override {
    const auto& values = room_->values();
    room_->SetValue(
        std::next(values.begin(), static_cast<ptrdiff_t>(input.variant % values.size()))->first,
        prependLatestVersion(input.data));
  }
};

// A stranger's key pack, checked in full or, for an odd variant, on the leader's word.
class KeyPacks : public FuzzTarget {
 public:
  std::vector<Input> Seeds() override {
    return {{0, genuine_.SerializeAsString()}, {1, genuine_.SerializeAsString()}};
  }

  bool Run(const Input& input) override {
    const auto mode =
        input.variant % 2 == 0 ? PKPVerifyMode::kFull : PKPVerifyMode::kSkipSignatures;
    alice_.client.app.log.Clear();
    ParticipantKeyPacks packs(&alice_.client.gctx, &alice_, venue_.desc, alice_.me);
    return Accepts([&] {
      const auto pack = ParseProtoOrThrow<client::ParticipantKeyPackP2>(input.data);
      packs.IncomingPKPData(alice_.Ctx(), pack, mode);
      const VerifiedKeyPack verified =
          packs.GetWithPKPHash(alice_.Ctx(), PKPHash::CreateFromKeyPack(pack), mode);
      participantInfoUserFromPKP(verified, {});
      if (mode != PKPVerifyMode::kFull) return;
      Expect(verified.uid == "bob" && verified.encryption_key == bob_.key_pair.PublicKey(),
             "a verified pack holds its owner's id and key");
      // No signature covers the unique id, or the presence of the annex (docs/security.md).
      Expect(verified.participant.muid == bob_.me.muid && verified.participant.hwid == bob_.me.hwid,
             "a verified pack names its owner's seat");
      Expect(!verified.pqc_key || verified.pqc_key == bob_.pqc_key_pair.public_key,
             "a post-quantum key is its owner's");
    });
  }

 private:
  Venue venue_;
  Peer alice_{venue_, "alice"};
  Peer bob_{venue_, "bob"};
  const client::ParticipantKeyPackP2 genuine_ = (alice_.PostKeyPack(), bob_.PostKeyPack());
};

// The leader signs the data as the newest link of the list, or as a heartbeat's content. It
// reaches a new participant, either first of all or after the heartbeat before it.
class ParticipantLists : public FuzzTarget, ListMeeting {
 public:
  ParticipantLists() {
    ListMember& bob = NewMember("bob");
    leader_.Follow(leader_);
    leader_.Admit(bob.user);
    leader_.Rotate(1);
    Tick();
    previous_ = Heartbeat();
    leader_.Admit(NewMember("carol").user);
    leader_.Admit(bob.PostTwin());
    Tick();
    genuine_ = Heartbeat();
    newest_link_ = Chain().front();
    leader_.runner->Shutdown();
  }

  std::vector<Input> Seeds() override {
    client::LPLChainLink with_past = newest_link_;
    *with_past.mutable_state()->add_left() =
        lpl::toLPLPastMember(NewMember("dave").user, leader_.client.device_key->PublicSigningKey());

    std::vector<Input> seeds;
    for (const uint8_t when : {uint8_t{0}, kAfterPrevious}) {
      seeds.push_back({when, newest_link_.SerializeAsString()});
      seeds.push_back({when, with_past.SerializeAsString()});
      seeds.push_back({static_cast<uint8_t>(when | kContent), genuine_.data().SerializeAsString()});
    }
    return seeds;
  }

  bool Run(const Input& input) override {
    client::LPLHeartbeat hb = genuine_;
    client::LPLChainLink link = newest_link_;
    if (input.variant & kContent) {
      if (!hb.mutable_data()->ParseFromString(input.data)) return false;
      SetAnnexHash(*hb.mutable_data());
    } else {
      if (!link.ParseFromString(input.data)) return false;
      SetAnnexHash(*link.mutable_state());
      hb.mutable_data()->mutable_tail()->set_hash(lpl::createTail(link));
    }
    StoreLink(lpl::createTail(link), link);
    hb.set_signature(
        lpl::signHeartbeat(*leader_.client.device_key, desc, leader_.as_leader, hb.data())
            .to_string());
    return isFollowed(hb, input.variant & kAfterPrevious);
  }

 private:
  static constexpr uint8_t kContent = 1;
  static constexpr uint8_t kAfterPrevious = 2;

  bool isFollowed(const client::LPLHeartbeat& hb, bool after_previous) {
    ListMember follower(*this, StrCat("follower-", ++followers_));
    SetValue(lpl::kHeartbeatKey, protoSerializeToBytes(after_previous ? previous_ : hb));
    follower.Follow(leader_);
    const Names before = after_previous ? follower.Keyed() : Names();
    if (after_previous) follower.Receive(hb);

    for (const std::string& name : follower.Keyed()) {
      Expect(!name.empty(), "whoever is listed has a key pack");
    }
    return follower.Keyed() != before;
  }

  ListMember& leader_ = NewMember("alice");
  client::LPLHeartbeat previous_;
  client::LPLHeartbeat genuine_;
  client::LPLChainLink newest_link_;
  int followers_ = 0;
};

// The messages that carry the meeting keys, in the clear, to a media process of the participant's
// own, as that process's side of the library reads them.
class MeetingKeyMessages : public FuzzTarget, MeetingWorld {
 public:
  MeetingKeyMessages() {
    Join("alice");
    bob_.meeting().InitiateMCMCryptoSession(kSession);
    Settle();
  }

  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    for (const auto& [session, message] : bob_.session_messages.All())
      seeds.push_back({0, message});
    return seeds;
  }

  bool Run(const Input& input) override {
    MeetingKey key;
    uint32_t generation = 0;
    uint64_t delay_ms = 0;
    const Status status =
        bob_.meeting().ExtractMeetingKeyFromMCMMessage(key, generation, delay_ms, input.data);
    bob_.client.app.log.Clear();
    if (!Accepted(status)) return false;
    // Nothing authenticates such a message, so only a genuine one is known to hold a genuine key.
    const std::vector<Seat::SessionMessage> sent = bob_.session_messages.All();
    if (std::ranges::any_of(sent, [&](const auto& m) { return m.message == input.data; })) {
      Expect(bob_.Key(generation) == key, "a genuine message gives the key of its generation");
    }
    return true;
  }

 private:
  static constexpr uint64_t kSession = 1;

  Seat& bob_ = Join("bob");
};

const bool kRegistered = RegisterTarget<BoardItems>("board_items") &&
                         RegisterTarget<MeetingValues>("meeting_values") &&
                         RegisterTarget<KeyPacks>("key_packs") &&
                         RegisterTarget<ParticipantLists>("participant_lists") &&
                         RegisterTarget<MeetingKeyMessages>("meeting_key_messages");

}  // namespace
}  // namespace orvane::test
