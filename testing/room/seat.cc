/*
 * Connects one client's meeting with its room. Requests from the meeting are passed on under this
 * seat's identity, and reported participant changes are folded into one running list. Media goes
 * through the meeting's own crypto, so a packet from one seat can be tried on another.
 */
#include "testing/room/seat.h"

#include <stdexcept>
#include <utility>

#include "testing/room/room.h"

namespace orvane::test {
namespace {

// Encrypt and Decrypt must be given the same width, and so must the size estimate.
constexpr uint32_t kLengthFieldWidth = 2;

uint32_t Size(ByteView bytes) { return static_cast<uint32_t>(bytes.size()); }

void Remove(std::vector<ParticipantInfoUser>& users, const ParticipantInfoUser& user) {
  std::erase_if(users, [&](const auto& listed) { return listed.SamePerson(user); });
}

}  // namespace

// The meeting is given this seat's address as its host, so a seat must not move. If the meeting
// cannot be created, the error is thrown from here. Room::Enter later makes the first to enter an
// empty room host.
Seat::Seat(Room& room, MeetingClient& client, MeetingParticipant me)
    : client(client),
      me(std::move(me)),
      room_(room),
      meeting_(client.orvane.CreateMeeting(client.uid, client.machine.hardware_id, room.desc, this)
                   .GetResultOrRethrow()) {
  roles.SetAttendee();
}

std::optional<MeetingKey> Seat::Key(uint32_t generation) const {
  try {
    return meeting_->GetE2EEMeetingCrypto()->GetMeetingKey(generation);
  } catch (const InternalError&) {
    return std::nullopt;
  }
}

Bytes Seat::Encrypt(const std::string& plaintext, uint32_t tag) const {
  const auto crypto = meeting_->GetE2EEMeetingCrypto();
  uint32_t size = 0;
  // The estimate sizes the buffer. Encrypt then leaves the packet's length in size, and the resize
  // below cuts off what was not used.
  crypto->CiphertextSizeEstimate(size, Size(plaintext), kLengthFieldWidth);
  Bytes packet(size);
  if (!crypto->Encrypt(packet.data(), size, ByteView(plaintext).data(), Size(plaintext),
                       me.muid.id.data(), Size(me.muid.id), tag, kLengthFieldWidth)) {
    throw std::runtime_error(client.uid.str() + " cannot encrypt");
  }
  packet.resize(size);
  return packet;
}

std::optional<std::string> Seat::Decrypt(const Bytes& packet, const Seat& sender,
                                         uint32_t tag) const {
  // Must be the sender's muid, not this seat's own, since Encrypt passed the sender's. The tag has
  // to match as well.
  const Bytes& muid = sender.me.muid.id;
  Bytes plaintext(packet.size());
  uint32_t size = 0;
  if (!meeting_->GetE2EEMeetingCrypto()->Decrypt(plaintext.data(), size, packet.data(),
                                                 Size(packet), muid.data(), Size(muid), tag,
                                                 kLengthFieldWidth)) {
    return std::nullopt;
  }
  return ToString(ByteView(plaintext.data(), size));
}

// A multiset, so that a user who is listed twice is counted twice.
std::multiset<std::string> Seat::UserIds(const std::vector<ParticipantInfoUser>& users) {
  std::multiset<std::string> ids;
  for (const ParticipantInfoUser& user : users) ids.insert(user.get_uid());
  return ids;
}

void Seat::OnParticipantInfoChanged(const ParticipantInfo& changes) {
  callingBack();
  // Starts from the new report and puts back the earlier entries that it does not mention. With
  // alice and bob keyed before and a report that bob left, keyed becomes alice and left becomes
  // bob. Removing reported users from all three old lists also prevents duplicates when somebody
  // is reported again in the same list.
  const ParticipantInfo before = std::exchange(info_, changes);
  for (const auto part :
       {&ParticipantInfo::keyed, &ParticipantInfo::left, &ParticipantInfo::kicked}) {
    std::vector<ParticipantInfoUser> users = before.*part;
    for (const auto* moved : {&changes.keyed, &changes.left, &changes.kicked}) {
      for (const ParticipantInfoUser& user : *moved) Remove(users, user);
    }
    (info_.*part).insert((info_.*part).begin(), users.begin(), users.end());
  }
}

void Seat::PostToBoard(const BulletinBoardItem& item) {
  callingBack();
  // The author is set to this seat, whatever the item's from says.
  room_.Post({me, item.type, item.data});
}

void Seat::PostToUser(const BulletinBoardItem& item, const MeetingParticipant& recipient) {
  callingBack();
  room_.PostTo({me, item.type, item.data}, recipient);
}

std::vector<BulletinBoardItem> Seat::GetFromBoard(const BulletinBoardFilter& filter) {
  callingBack();
  return room_.Board(filter);
}

void Seat::SetMeetingValue(const std::string& key, const Bytes& value) {
  callingBack();
  room_.write(*this, key, value);
}

void Seat::SetMeetingValue(const std::string& key, const Bytes& value, const Bytes& old_value) {
  callingBack();
  // A mismatch drops the write silently. A missing key reads as empty, so an empty old_value means
  // "only if there is none yet". The comparison uses the stored value, not what on_read would
  // show.
  if (room_.Value(key) == old_value) room_.write(*this, key, value);
}

Bytes Seat::GetMeetingValue(const std::string& key) {
  callingBack();
  return room_.read(*this, key);
}

void Seat::DeleteMeetingValue(const std::string& key) {
  callingBack();
  room_.DeleteValue(key);
}

ParticipantRoles Seat::GetParticipantRoles(const MeetingParticipant& participant) {
  callingBack();
  const Seat* seat = room_.find(participant);
  // Somebody who is not present gets default roles.
  return seat ? seat->roles : ParticipantRoles();
}

}  // namespace orvane::test
