// What the meeting server and other participants control: board items and meeting values, and
// among those the key packs and the leader's participant list.

#include "core/compression.h"
#include "core/proto_util.h"
#include "core/versioned_bytes.h"
#include "fuzz/target.h"
#include "meeting/joined_meeting.h"
#include "meeting/keying/annex.h"
#include "meeting/lpl/link.h"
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

    bool goes_on = true;
    for (Seat* seat : seats_) {
      seat->client.app.log.Clear();
      seat->client.app.errors.Clear();
      if (!seat->aborts.empty()) {
        goes_on = false;
        continue;
      }
      Expect(seat->Generation() == generation && seat->Key(generation) == key, "the key stays");
      Expect(seat->Keyed() == Names{"alice", "bob"}, "the participant list stays");
    }
    if (!goes_on) {
      for (Seat* seat : seats_) room_->Leave(*seat);
      open();
    }
    return goes_on;
  }

 protected:
  virtual void deliver(const Input& input) = 0;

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
    room_->on_private_post = nullptr;
  }

  int rooms_opened_ = 0;
};

// The variant picks the item's type and the author that the server claims for it.
class BoardItems : public MeetingTarget {
 public:
  std::vector<Input> Seeds() override {
    std::vector<BulletinBoardItem> items = room_->Board();
    items.insert(items.end(), private_posts_.begin(), private_posts_.end());

    // The three kinds that no quiet meeting posts have this shape in common.
    client::MeetingLockRequest request;
    request.set_sig(std::string(64, 's'));
    request.mutable_sigmat_transport()->set_lock(true);

    std::vector<Input> seeds;
    for (uint8_t variant = 0; variant < uint8_t{kAuthors * std::size(kTypes)}; ++variant) {
      const auto item = std::ranges::find(items, typeOf(variant), &BulletinBoardItem::type);
      seeds.push_back({variant, item == items.end() ? request.SerializeAsString()
                                                    : ToString(checkAndStripVersion(item->data))});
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

  static std::string typeOf(uint8_t variant) {
    return kTypes[variant / kAuthors % std::size(kTypes)];
  }

  void deliver(const Input& input) override {
    const MeetingParticipant authors[kAuthors] = {
        seats_[0]->me, seats_[1]->me, {.muid = {ToBytes("muid-mallory")}, .hwid = "unknown"}};
    const BulletinBoardItem item(authors[input.variant % kAuthors], typeOf(input.variant),
                                 prependLatestVersion(input.data));
    for (const Seat* seat : seats_) room_->PostTo(item, seat->me);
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

const bool kRegistered =
    RegisterTarget<BoardItems>("board_items") && RegisterTarget<MeetingValues>("meeting_values") &&
    RegisterTarget<KeyPacks>("key_packs") && RegisterTarget<ParticipantLists>("participant_lists");

}  // namespace
}  // namespace orvane::test
