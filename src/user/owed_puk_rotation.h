// A rotation of the per-user key that the user's own device owes, beside the one that the chain
// itself asks for.

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "platform/bytes.h"
#include "user/user.h"

namespace orvane {

namespace localstorage {
class Permanent;
}

// Once seeds have been handed to someone outside the chain, a later generation has to follow before
// anything new is sealed to the user. The debt is kept in the user's database, and in the host's
// secret store so that it outlives a database that is made anew; it is settled by the chain: by any
// later generation, whoever posted it. A database that fails throws db::Error; a secret store that
// fails is logged, and the debt is then kept in the database alone.
class OwedPUKRotation : public Contextified, public LabelingLogger {
 public:
  explicit OwedPUKRotation(GlobalContext* gctx);

  // Seeds up to `granted` have left, or may have left, this device.
  void Owe(const ContextPtr& ctx, uint32_t granted) const;
  // Whether `user`, the own user as loaded, still lacks the generation that is owed. Forgets a debt
  // that the chain has settled.
  bool IsOwed(const ContextPtr& ctx, const User& user) const;
  // Whether a debt is recorded, settled or not; without a chain to judge it by.
  bool IsRecorded(const ContextPtr& ctx) const;
  // Deletes the secret store's copy of the debt, as the device gives up its key: no later device
  // reads it, since it is this device's alone. Failures are logged.
  void ForgetCopy(const ContextPtr& ctx) const;

  // What a load's replacement or revocation of the escrow device, or the escrow device's rotation
  // of its own keys, was made for: the escrow device it replaces, revokes or rotates, and for a
  // replacement or a rotation the administrator and their key's generation.
  struct EscrowDeviceChange {
    std::string escrow_device_id;
    std::string admin_uid;  // Empty for a revocation.
    uint32_t admin_puk_generation = 0;
    bool rotation = false;  // The escrow device rotating itself.
    bool operator==(const EscrowDeviceChange&) const = default;
  };

  // Sends through `post` a rotation from this device, whose link takes the seqno after the tail of
  // `user`; `change` says what it does to the escrow device, when it is such a change (which brings
  // a new generation too). The rotation is recorded first as posted or on its way, so that a kill
  // while it is sent, or another process holding the database as the answer comes, leaves it
  // recorded; a record that cannot be written sends nothing (db::Error). A throw from `post`, be it
  // a refusal, a failure on the way or no answer, takes this rotation's part out of the record; the
  // record goes once no rotation that wrote it is left, so that the next load posts again. `post`
  // notes in the link it is given when its link leaves this device; `sent`, if given, is set to
  // that link once one has left.
  void Send(const ContextPtr& ctx, const User& user,
            const std::optional<EscrowDeviceChange>& change, User::SentLink* sent,
            const std::function<void(User::SentLink*)>& post) const;
  // Whether the chain of `user`, the own user as loaded, still ends before the last rotation that
  // the server accepted, which it then withholds: posting another would be withheld as well. A
  // plain rotation or a revocation of the escrow device that no answer has shown accepted, and
  // that no sender of this process has on its way (another process's on its way, or one whose
  // process ended, perhaps before the server had it), withholds nothing: another one costs a
  // generation at most, and without it a kill at the wrong moment would leave the rotation owed,
  // or the escrow device active, until the chain moves on.
  bool IsWithheld(const ContextPtr& ctx, const User& user) const;
  // Whether that withheld link is `change` itself: one made for the same escrow device and the
  // same administrator's key. Another change, once the administrator changes again, may be posted;
  // so may a revocation that nothing shows accepted, as above.
  bool IsWithheldEscrowDeviceChange(const ContextPtr& ctx, const User& user,
                                    const EscrowDeviceChange& change) const;

 private:
  std::string storageKey() const;
  std::string postedKey() const;
  // The seqno of the last rotation that the server accepted, if one is recorded, and what it did to
  // the escrow device.
  struct PostedLink {
    uint64_t seqno = 0;
    std::optional<EscrowDeviceChange> change;
    bool accepted = true;  // False while no answer has shown the server to have it.
    std::string id;
  };
  std::optional<PostedLink> postedLink(const ContextPtr& ctx,
                                       const localstorage::Permanent& store) const;
  // Records a rotation whose link takes `seqno` as posted or on its way, unless a later one is
  // recorded: the record that this rotation counts itself in, with seqno 0 for none.
  struct Recorded {
    uint64_t seqno = 0;
    std::optional<EscrowDeviceChange> change;
    uint64_t writes = 0;
    std::string id;  // Empty where the record, written by an earlier build, has none.
  };
  Recorded recordPosting(const ContextPtr& ctx, uint64_t seqno,
                         const std::optional<EscrowDeviceChange>& change) const;
  // Takes the rotation of `recorded`, which failed, out of its record.
  void undoPosting(const ContextPtr& ctx, const Recorded& recorded) const;
  // Marks the record of id `id`, whose rotation the server answered as accepted, so.
  void markAccepted(const ContextPtr& ctx, const std::string& id) const;
  // The posted link that the chain of `user` does not reach yet; forgets one that it reaches.
  std::optional<PostedLink> withheldLink(const ContextPtr& ctx, const User& user) const;
  // Stands, where no user says which generation, for the debt that a record or a copy that this
  // build cannot read may hold: it is then left as it is, and nothing is written.
  static constexpr uint32_t kUnreadableCopy = UINT32_MAX;
  // The generation that is owed, with 0 for none. A record in the database, or a copy in the
  // secret store that fills an empty one, that this build cannot read (a later build wrote it)
  // owes `if_unreadable`, which the database then records in its place.
  uint32_t recorded(const ContextPtr& ctx, uint32_t if_unreadable) const;
  // Copies the secret store's debt into a database that has not read it yet; a copy that this
  // build cannot read is taken as a debt of `if_unreadable`.
  std::optional<uint32_t> restore(const ContextPtr& ctx, uint32_t if_unreadable) const;
  // Brings the secret store to `written`, the record's value, and to any later value of it.
  void mirror(const ContextPtr& ctx, uint32_t written) const;
  void remember(const ContextPtr& ctx, uint32_t granted) const;
  void forget(const ContextPtr& ctx) const;
};

}  // namespace orvane
