// What a lying server, or a device that has been thrown out, might try.

#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "core/proto_values.h"
#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "sigchain/commitment.h"
#include "sigchain/link_rules.h"
#include "sigchain/puk_adverts.h"
#include "sigchain/refusal.h"
#include "sigchain/spare_slots.h"
#include "testing/chains/life_story.h"
#include "testing/chains/snapshot.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

namespace spare = sigchain_utils::spare;
using sigchain_utils::hide;
using sigchain_utils::inner_of;
using user_builder::Builder;
using user_sigchain::State;
using enum SigType;

using Link = v1::LinkGeneric;
using Edit = std::function<void(Link&)>;
using Root = v1::InnerLinkUserRoot;
using Add = v1::InnerLinkDeviceAdd;
using Revoke = v1::InnerLinkDeviceRevoke;
using Rotate = v1::InnerLinkDeviceRotate;
using Rename = v1::InnerLinkDeviceRename;
using PUKRotate = v1::InnerLinkPerUserKeyRotate;
using AddAndApprove = v1::InnerLinkDeviceAddAndApprove;

// The error that a forged link must raise, handed to ThrowsError. Many of the texts stop in the
// middle of a message, as "unexpected prev: " does, because what follows depends on hashes or
// keys.
struct Refusal {
  int code;
  ExtCode ext;
  std::string text;
};
// The link does not fit its place or does not match its own hashes. Such a refusal carries no
// extended code, which sets it apart from the two kinds below.
Refusal BadHeader(std::string text) {
  return {ErrorCode::kInvalidSigchain, ExtCode::kNone, std::move(text)};
}
Refusal BadSignature(std::string text) {
  return {ErrorCode::kInvalidSigchain, ExtCode::kEscrowAdminLink, std::move(text)};
}
// The header and signatures hold, but what the link says breaks a rule. A test that expects this
// has to sign its forgery properly, or an earlier check would refuse it first.
Refusal BadContent(std::string text) {
  return {ErrorCode::kInvalidSigchain, ExtCode::kInvalidLink, std::move(text)};
}

// Takes the place of link `seqno` of the story.
struct Forgery {
  // Shown in the trace when the case fails, so it should be unique within its table.
  const char* name;
  // Counted from 1. The state is built from the links before this one, and the edit starts from a
  // copy of this very link.
  int seqno;
  // Changes the link in place, or overwrites it with another one altogether.
  Edit edit;
  Refusal refusal;
};

// Keeps the length, so that the signature check is what fails and not the length check. The string
// must not be empty.
void FlipFirstBit(std::string* bytes) { bytes->front() ^= 1; }

// A reference into the link itself, so writing through it damages the link. The link must carry at
// least one signature.
v1::LinkSignature& FirstSignature(Link& link) {
  return *link.mutable_link_signatures()->mutable_signatures(0);
}

// Changes the inner link and leaves header and signatures as they are.
template <typename Inner>
Edit Tampered(const std::function<void(Inner&, v1::LinkPreimages&)>& change) {
  // The captures are copies, because the edit runs long after the call that made it has returned.
  // The preimages are passed along so that a hidden value and its commitment can be changed
  // together.
  return [=](Link& link) {
    auto inner = inner_of<Inner>(link);
    change(inner, *link.mutable_preimages());
    // The header's body still holds the hash of the old inner link. This is what the "body" case
    // counts on.
    link.set_inner(inner.SerializeAsString());
  };
}

// Changes the inner link and signs the result properly.
template <typename Inner>
Edit Signed(const Signatures& signers,
            const std::function<void(Inner&, v1::LinkPreimages&)>& change) {
  // The order matters: first the inner link changes, then the header takes its hash, and last the
  // signatures are made over that header. Any other order would end in a body or signature refusal
  // before the rule under test is reached.
  return [=](Link& link) {
    Tampered<Inner>(change)(link);
    link.mutable_outer()->mutable_body()->set_value(ToString(woofSha256(inner_of<Inner>(link))));
    // The old signatures cover the old header, and one with the same role would count as a
    // duplicate.
    link.clear_link_signatures();
    // With no signers the loop adds nothing and the link stays unsigned, which is how the server's
    // own revocation is forged below.
    for (const auto& [role, key] : signers) {
      user_sigchain_maker::add_signature(link.outer(), key, role, *link.mutable_link_signatures());
    }
  };
}

// The same link, made by the holder of another key.
template <typename Inner>
Edit MadeBy(const DeviceKey& key) {
  // The base names the same key that signs, so the signature itself is good. All that is left to
  // refuse is that the key does not belong to an active device at this point in the chain.
  return Signed<Inner>({{PREVIOUSLY_VALID, key}}, [=](Inner& inner, auto&) {
    inner.mutable_base()->mutable_kid()->set_kid(key.PublicSigningKey().to_string());
  });
}

// Runs forgeries against the chain and devices of LifeStory. Each case replays the true links up
// to its place, so cases do not affect one another and may stand in any order.
class UserForgeryTest : public ::testing::Test, protected LifeStory {
 protected:
  // Seqnos start at 1 and the list at 0, so link(1) is links()[0]. There is no link 0.
  const Link& link(int seqno) const { return chain.links()[seqno - 1]; }

  // Replays the true links 1 to seqno - 1. StateBefore(1) is the empty state in which a root is
  // expected, and StateBefore(12) has links 1 to 11 applied.
  State StateBefore(int seqno) const {
    State state(chain.uid(), /*is_self=*/true);
    for (int i = 1; i < seqno; ++i) Builder::append_link_internal(state, link(i));
    return state;
  }

  // Checks three things for each forgery: it is refused with exactly this error, the state stays
  // as it was, and the true link can still follow on that same state.
  void ExpectAllRefused(const std::vector<Forgery>& forgeries) const {
    for (const auto& [name, seqno, edit, refusal] : forgeries) {
      SCOPED_TRACE(name);
      State state = StateBefore(seqno);
      // Taken before the attempt, since append_link_internal works on the state in place.
      const std::string before = Snapshot(state);
      // A copy, so that the true link is still whole when it is appended at the end.
      Link forged = link(seqno);
      edit(forged);

      EXPECT_THAT([&] { Builder::append_link_internal(state, forged); },
                  ThrowsError(refusal.code, refusal.ext, refusal.text));
      // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
      // snapshots.
      EXPECT_TRUE(Snapshot(state) == before) << "the state has changed";
      // Nor may the forgery have left anything in the index that bars the true link.
      EXPECT_NO_THROW(Builder::append_link_internal(state, link(seqno)));
    }
  }

  // Has proper keys of its own but no place in the story's chain, so its signatures verify while
  // its key is not on the device list.
  const ChainDevice intruder{"intruder"};
};

// Most of these edits leave the signatures stale, yet the expected refusal names the header field.
// So the header must be checked before the signatures, and a change of that order shows up here.
TEST_F(UserForgeryTest, Headers) {
  // Shared by two cases. Type 20 alone is refused as unsupported; with ignore_if_unsupported set,
  // the link gets past that and fails only for its missing body.
  const auto unknown_type = [](Link& l) { l.mutable_outer()->mutable_type()->set_value(20); };
  // In "a link left out", link 7 arrives in place 6, hence "7 != 6". The replayed link 5 has its
  // omittable fields removed, so the reader supplies those of place 6; the header then differs
  // from the one that was signed, and the signature fails. A missing seqno on the unsigned link 8
  // is not filled in but read as 0.
  ExpectAllRefused({
      {"body", 11, Tampered<Revoke>([&](auto& inner, auto&) {
         *inner.mutable_to_revoke(0) = ToProto(backup.id);
       }),
       BadHeader("unexpected body: ")},
      {"prev", 6, [&](Link& l) { *l.mutable_outer()->mutable_prev() = link(5).outer().prev(); },
       BadHeader("unexpected prev: ")},
      {"a link left out", 6, [&](Link& l) { l = link(7); },
       BadHeader("unexpected seqno: 7 != 6 (link type: USER_DEVICE_ADD_AND_APPROVE)")},
      {"a link replayed where the reader fills in its place", 6,
       [&](Link& l) { l = WithoutOmittableFields(chain.links())[5 - 1]; },
       BadSignature("invalid signature")},
      {"an unsigned link without seqno", 8, [](Link& l) { l.mutable_outer()->clear_seqno(); },
       BadHeader("unexpected seqno: 0 != 8")},
      {"chain type", 6, [](Link& l) { l.mutable_outer()->mutable_chain_type()->set_value(9); },
       BadHeader("unexpected chain type: 9 != USER")},
      {"no root", 1,
       [&](Link& l) { l = link(2), l.mutable_outer()->mutable_seqno()->set_seqno(1); },
       BadHeader("first link must be USER_ROOT, not USER_DEVICE_ADD")},
      {"a second root",
       2,
       [&](Link& l) { l = link(1), l.mutable_outer()->mutable_seqno()->set_seqno(2); },
       {ErrorCode::kInvalidSigchain, ExtCode::kChainState, "Refusing to fill outer link"}},
      {"garbage inner bytes",
       6,
       [](Link& l) { l.set_inner("\xff\xff"); },
       {ErrorCode::kProtobufParse, ExtCode::kProtobufParse, "orvaned.v1.InnerLinkDeviceRename"}},
      {"an unknown type", 6, unknown_type,
       BadHeader("unsupported link type 20 on chain type USER")},
      {"a skippable link without body",
       6,
       [&](Link& l) {
         // Without a body the header cannot be hashed, and the next link would need that hash as
         // its prev. So even a link that may be skipped must have one.
         unknown_type(l), l.mutable_outer()->set_ignore_if_unsupported(true),
             l.mutable_outer()->clear_body();
       },
       {ErrorCode::kInvalidSigchain, ExtCode::kChainState,
        "refusing to hash partial link. has_seqno: true, has_body: false"}},
  });
}

// A link that does not follow the tail, by its place, the link it names before it or a root after
// the tail, is a fork or a rollback of the server's: refused as such, so that it is not taken for
// the user's failure. A link that follows the tail but breaks a rule of its own is no fork.
TEST_F(UserForgeryTest, OnlyALinkThatDoesNotFollowTheTailIsRefusedAsAFork) {
  // Name, place, edit, and whether the refusal must be a fork. In "no root" the place is 1, where
  // there is no tail to depart from, so it is no fork although the link is the wrong one. Another
  // chain type or body leaves seqno and prev in order, so those are none either.
  const std::vector<std::tuple<const char*, int, Edit, bool>> links = {
      {"a link left out", 6, [&](Link& l) { l = link(7); }, true},
      {"prev", 6, [&](Link& l) { *l.mutable_outer()->mutable_prev() = link(5).outer().prev(); },
       true},
      {"a second root", 2,
       [&](Link& l) { l = link(1), l.mutable_outer()->mutable_seqno()->set_seqno(2); }, true},
      {"a root without seqno after the tail", 6,
       [&](Link& l) { l = link(1), l.mutable_outer()->clear_seqno(); }, true},
      {"a link of another chain", 6,
       [](Link& l) { l.mutable_outer()->mutable_chain_type()->set_value(9); }, false},
      {"body", 6, [](Link& l) { l.mutable_outer()->mutable_body()->set_value("x"); }, false},
      {"no root", 1,
       [&](Link& l) { l = link(2), l.mutable_outer()->mutable_seqno()->set_seqno(1); }, false},
  };
  for (const auto& [name, seqno, edit, fork] : links) {
    SCOPED_TRACE(name);
    State state = StateBefore(seqno);
    Link forged = link(seqno);
    edit(forged);
    // Empty if the link was accepted.
    std::optional<bool> refused_as_fork;
    // Handlers are tried in order, so the one for ForkRefused stands first and a fork cannot be
    // counted by the broader one. An exception of some other type leaves the loop and fails the
    // test.
    try {
      Builder::append_link_internal(state, forged);
    } catch (const sigchain_utils::ForkRefused&) {
      refused_as_fork = true;
    } catch (const ClientException&) {
      refused_as_fork = false;
    }
    // An empty optional equals neither true nor false, so a link that was accepted fails the check
    // whichever answer was expected.
    EXPECT_EQ(refused_as_fork, fork);
  }
}

// Covers damaged signatures, signatures that are missing, and good signatures by a key that may
// not sign here.
TEST_F(UserForgeryTest, SignaturesAndSigners) {
  // For cases in which only the set of signers is wrong: the inner link is signed again just as it
  // was.
  const auto unchanged = [](auto&, auto&) {};
  // In the messages sig_type 1 is INTRODUCING and 2 is PREVIOUSLY_VALID: a rotation signed only as
  // INTRODUCING lacks type 2. The places matter too: link 5 replaces first_laptop_key and link 11
  // revokes the phone, so these keys are tried at 11 and 12, when they no longer count. In
  // "another device rotated" both signatures are good and only the device named is wrong.
  ExpectAllRefused({
      {"bad", 6, [](Link& l) { FlipFirstBit(FirstSignature(l).mutable_sig()->mutable_sig()); },
       BadSignature("invalid signature or invalid kid (previously valid)")},
      {"short",
       6,
       [](Link& l) { FirstSignature(l).mutable_sig()->mutable_sig()->pop_back(); },
       {ErrorCode::kGeneric, ExtCode::kWrongLength, "63 instead of 64"}},
      {"missing", 11, [](Link& l) { l.clear_link_signatures(); },
       BadSignature("Missing signature of sig_type 2 (among total 0")},
      {"duplicate", 6,
       [](Link& l) {
         *l.mutable_link_signatures()->add_signatures() = v1::LinkSignature(FirstSignature(l));
       },
       BadSignature("Duplicate signature of sig_type 2")},
      {"wrong label", 6,
       [&](Link& l) {
         // The hash is that of the unchanged header, but the label is the one for approving a
         // device. A signature made for one purpose must not pass for another.
         FirstSignature(l).mutable_sig()->set_sig(
             phone.key.Sign(labels::kSigDeviceApprove, woofSha256(l.outer())).to_string());
       },
       BadSignature("invalid signature")},
      {"a rotation without the old key", 5, Signed<Rotate>({{INTRODUCING, laptop.key}}, unchanged),
       BadSignature("Missing signature of sig_type 2")},
      {"a rotation without the new key", 5,
       Signed<Rotate>({{PREVIOUSLY_VALID, first_laptop_key}}, unchanged),
       BadSignature("Missing signature of sig_type 1")},
      {"an approval by the new device alone", 7,
       Signed<AddAndApprove>({{INTRODUCING, backup.key}}, unchanged),
       BadSignature("Missing signature of sig_type 2")},
      {"an added key that did not sign", 7,
       Signed<AddAndApprove>({{PREVIOUSLY_VALID, laptop.key}}, unchanged),
       BadSignature("Missing signature of sig_type 1")},
      {"a stranger", 3, MadeBy<v1::InnerLinkDeviceApprove>(intruder.key),
       BadContent("not in device key list")},
      {"a revoked signer", 12, MadeBy<v1::InnerLinkSetLockdown>(phone.key),
       BadContent("not in device key list")},
      {"a rotated signer", 11, MadeBy<Revoke>(first_laptop_key),
       BadContent("not in device key list")},
      {"someone else's key added", 2,
       Signed<Add>({{INTRODUCING, intruder.key}},
                   [&](auto& inner, auto&) {
                     *inner.mutable_base()->mutable_kid() = intruder.SigningKID();
                   }),
       BadContent("append_device_add: unexpected kid")},
      {"a per-user key from the server", 11,
       Signed<Revoke>({}, [](auto& inner, auto&) { inner.clear_base(); }),
       BadContent("cannot rotate puk on unsigned USER_DEVICE_REVOKE")},
      {"another device rotated", 5,
       Signed<Rotate>({{INTRODUCING, laptop.key}, {PREVIOUSLY_VALID, first_laptop_key}},
                      [&](auto& inner, auto&) { *inner.mutable_to_rotate() = ToProto(phone.id); }),
       BadContent("unexpected device id")},
  });
}

// Breaks one rule about devices at a time. The helpers sign with the keys that their place in the
// chain calls for, so that the check on the content is reached.
TEST_F(UserForgeryTest, Devices) {
  // For place 1. The root is signed by the laptop's first key, the one that link 5 later replaces.
  const auto root = [&](auto change) {
    return Signed<Root>({{INTRODUCING, first_laptop_key}}, change);
  };
  // For place 13, where the tablet adds itself. By then there are rotated keys, a revoked phone
  // and old names to collide with.
  const auto add = [&](const auto& change) {
    return Signed<Add>({{INTRODUCING, tablet.key}}, change);
  };
  // For place 11, signed with the laptop's current key.
  const auto revoke = [&](const auto& change) {
    return Signed<Revoke>({{PREVIOUSLY_VALID, laptop.key}}, change);
  };
  // For place 7. The new key and the approving laptop both sign, as add-and-approve demands.
  const auto backup_key = [&](const auto& change) {
    return Signed<AddAndApprove>({{INTRODUCING, backup.key}, {PREVIOUSLY_VALID, laptop.key}},
                                 change);
  };
  // Gives the device another name along with a commitment that matches it, so the refusal is about
  // the name itself. In contrast, "a changed name" edits the preimage alone and already fails at
  // the commitment.
  const auto named = [](const std::string& name, uint32_t version) {
    // Captured by value, since the name would otherwise be a reference to an argument that is gone
    // when the edit runs.
    return [=](auto& inner, v1::LinkPreimages& hidden) {
      hidden.mutable_device()->mutable_value()->set_name(name);
      hidden.mutable_device()->mutable_value()->mutable_version()->set_version(version);
      *inner.mutable_device_name() = hide(*hidden.mutable_device());
    };
  };
  const auto of_type = [](DeviceType type) {
    return [=](auto& inner, auto&) {
      inner.mutable_device_type()->set_value(static_cast<int64_t>(type));
    };
  };

  // Names count their versions without gaps: at place 13 the next "laptop" must be version 2, so
  // both 1 and 3 are refused. A backup key may not take an old name even with the right next
  // version, as laptop@2 at place 7 shows. A device that is already inactive, like the kiosk at
  // 11, is refused with a code of its own.
  ExpectAllRefused({
      {"a foreign user", 1, root([](auto& inner, auto&) { inner.mutable_uid()->set_uid("eve"); }),
       BadContent("unexpected uid: eve != ada")},
      {"no cloud", 1, root([](auto& inner, auto&) { inner.clear_cloud_id(); }),
       BadContent("cloud_id cannot be empty")},
      {"a backup key as root", 1, root(of_type(DeviceType::BACKUP_KEY)),
       BadContent("cannot use backup key")},
      {"an escrow device as root", 1, root(of_type(DeviceType::ESCROW_DEVICE)),
       BadContent("cannot use escrow device")},
      {"an escrow device that adds itself", 13, add(of_type(DeviceType::ESCROW_DEVICE)),
       BadContent("must be added with AddAndApprove")},
      {"an escrow device without administrator", 7, backup_key(of_type(DeviceType::ESCROW_DEVICE)),
       BadContent("but no escrow admin ID")},
      {"an administrator without escrow device", 7,
       backup_key([](auto& inner, auto&) { inner.mutable_escrow_admin()->set_id("eve"); }),
       BadContent("but has escrow admin info")},
      {"a revoked device's id", 13,
       add([&](auto& inner, auto&) { *inner.mutable_device_id() = ToProto(phone.id); }),
       BadContent("reused device ID")},
      {"an overlong id", 13, add([](auto& inner, auto&) {
         inner.mutable_device_id()->set_device_id(std::string(257, 'x'));
       }),
       BadContent("device_id too long")},
      {"a rotated encryption key", 13, add([&](auto& inner, auto&) {
         // This key was replaced at link 5 and is in use nowhere at place 13. It is refused all
         // the same, so the check must look at earlier keys as well as current ones.
         inner.mutable_key_bag()->mutable_encryption()->set_kid(
             first_laptop_key.PublicEncryptionKey().to_string());
       }),
       BadContent("reused encryption key")},
      {"a revoked signing key", 13,
       Signed<Add>({{INTRODUCING, phone.key}},
                   [&](auto& inner, auto&) {
                     *inner.mutable_base()->mutable_kid() =
                         *inner.mutable_key_bag()->mutable_signing() = phone.SigningKID();
                   }),
       BadContent("reused signing key")},
      {"a short post-quantum hash",
       13,
       add([](auto& inner, auto&) {
         // Five bytes, which is the size that the expected message reports.
         spare::kDevicePQKeyHash.set(inner.mutable_key_bag()->mutable_spare_fields(), "short");
       }),
       {ErrorCode::kInvalidFormat, ExtCode::kNone, "key_bag.pq_public_key_hash size is 5"}},
      {"a changed name", 6,
       [](Link& l) { l.mutable_preimages()->mutable_device()->mutable_value()->set_name("other"); },
       BadHeader("invalid commitment for device_name at seqno 6")},
      {"a name without entropy", 6,
       [](Link& l) { l.mutable_preimages()->mutable_device()->clear_entropy(); },
       BadHeader("empty entropy for device_name")},
      {"an old name passed off as new", 13, add(named("laptop", 1)),
       BadContent("laptop@1 should be version 2")},
      {"a skipped name version", 13, add(named("laptop", 3)),
       BadContent("laptop@3 should be version 2")},
      {"an empty name", 13, add(named("", 1)), BadContent("Bad device name")},
      {"a backup key under an old name", 7, backup_key(named("laptop", 2)),
       BadContent("reused device name for backup key")},
      {"nothing revoked", 11, revoke([](auto& inner, auto&) { inner.clear_to_revoke(); }),
       BadContent("no devices specified")},
      {"revoked twice", 11,
       revoke([&](auto& inner, auto&) { *inner.add_to_revoke() = ToProto(phone.id); }),
       BadContent("appears twice")},
      {"revoked again",
       11,
       revoke([&](auto& inner, auto&) { *inner.add_to_revoke() = ToProto(kiosk.id); }),
       {ErrorCode::kDeviceInactive, ExtCode::kNone, "device is inactive"}},
      {"an approver that revokes itself", 7,
       backup_key([&](auto& inner, auto&) { *inner.add_to_revoke() = ToProto(laptop.id); }),
       BadContent("device cannot revoke itself in add-and-approve")},
  });
}

// Covers the per-user key: its annex, reuse of old keys, who may or must bring a new one, and the
// generations divulged with it.
TEST_F(UserForgeryTest, PerUserKeys) {
  // The keys of the root's generation, already replaced or about to be at link 4, serve as the old
  // keys to reuse.
  const v1::PerUserKey first = inner_of<Root>(link(1)).puk();
  // For place 4, a rotation signed by the phone.
  const auto rotation = [&](auto change) {
    return Signed<PUKRotate>({{PREVIOUSLY_VALID, phone.key}}, change);
  };
  const auto without_key = [](auto& inner, auto&) { inner.clear_puk(); };
  // Puts in a complete set of adverts, so that the key itself is in order and the refusal concerns
  // who brings it.
  const auto with_key = [](auto& inner, auto&) {
    sigchain_utils::set_puk_adverts(inner.mutable_puk(), UserKeyAdvertisements(PUK(8, false)));
  };
  // Shared by the cases where the annex and the hash held in the trailing bytes disagree. Two of
  // them use Tampered, so the body is not updated either, and still it is the annex that must be
  // named.
  const Refusal bad_annex{ErrorCode::kInvalidSigchain, ExtCode::kPerUserKeyAnnexMismatch,
                          "hash mismatch on PUK annex"};

  ExpectAllRefused({
      {"a changed annex", 4, Tampered<PUKRotate>([](auto& inner, auto&) {
         // Changes the last byte of one application key only, which is enough to alter the annex's
         // hash.
         inner.mutable_puk()
             ->mutable_annex_1()
             ->mutable_application_encryption(1)
             ->mutable_kid()
             ->back() ^= 1;
       }),
       bad_annex},
      {"a dropped annex", 4,
       Tampered<PUKRotate>([](auto& inner, auto&) { inner.mutable_puk()->clear_annex_1(); }),
       bad_annex},
      {"an unbound annex", 4,
       rotation([](auto& inner, auto&) { inner.mutable_puk()->clear_trailing_bytes(); }),
       bad_annex},
      {"an old key", 4, rotation([&](auto& inner, auto&) {
         *inner.mutable_puk()->mutable_encryption() = first.email_encryption();
       }),
       BadContent("reused puk.encryption: ")},
      {"an old application key", 4, rotation([&](auto& inner, auto&) {
         // Takes the old key from position 0 and puts it in position 2. A key must be refused
         // whatever it was used for before, just as "an old key" offers the old email key for
         // encryption.
         v1::PerUserKey& puk = *inner.mutable_puk();
         *puk.mutable_annex_1()->mutable_application_encryption(2) =
             first.annex_1().application_encryption(0);
         // The annex has changed, so its hash must be made anew; otherwise the case would end as a
         // bad annex and never reach the check for reuse.
         puk.set_trailing_bytes(ToString(woofSha256(puk.annex_1())));
       }),
       BadContent("reused puk.application_key[2] puk: ")},
      {"a short key",
       4,
       rotation([](auto& inner, auto&) {
         // One byte less than the full 34, hence 33 in the message.
         inner.mutable_puk()->mutable_encryption()->mutable_kid()->pop_back();
       }),
       {ErrorCode::kInvalidFormat, ExtCode::kNone, "puk.encryption size is 33"}},
      {"a rotation without key", 4, rotation(without_key),
       BadContent("USER_PER_USER_KEY_ROTATE should rotate the PUK")},
      {"a new device without key", 2, Signed<Add>({{INTRODUCING, phone.key}}, without_key),
       BadContent("USER_DEVICE_ADD should rotate the PUK")},
      {"a key from a new device in lockdown", 13,
       Signed<Add>({{INTRODUCING, tablet.key}}, with_key),
       BadContent("should not have the latest PUK")},
      {"changed divulged generations", 4,
       [](Link& l) {
         // Only the preimage gains a generation. The commitment in the inner link still covers the
         // old list.
         l.mutable_preimages()
             ->mutable_divulged_seed_gens()
             ->mutable_value()
             ->add_generations()
             ->set_value(2);
       },
       BadHeader("invalid commitment for divulged_seed_gens")},
      {"a divulged generation that does not exist, after one that does", 4,
       rotation([](auto& inner, v1::LinkPreimages& hidden) {
         // Unlike the case before, the commitment is renewed after the generation is added, and
         // then the link is signed. So the list is authentic, and what must be refused is that
         // generation 3 does not exist yet at link 4.
         hidden.mutable_divulged_seed_gens()->mutable_value()->add_generations()->set_value(3);
         spare::kDivulgedCommitment.set(
             inner.mutable_spare_fields(),
             hide(*hidden.mutable_divulged_seed_gens()).SerializeAsString());
       }),
       BadContent("Invalid generation in divulged key gens")},
  });
}

// Every device that is to read the next generation gets a box for it. A device whose key is no key
// can be given none, so while it stays no device of the user's gets in.
TEST_F(UserForgeryTest, ADeviceWhoseKeyIsNoKeyKeepsNoNewDeviceOut) {
  // A good encryption key gives the length to imitate, so that some of the bad keys cannot be told
  // by their size.
  const std::string encryption = intruder.key.PublicEncryptionKey().to_string();
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"a short key", encryption.substr(0, encryption.size() - 1)},
      {"a signing key", intruder.key.PublicSigningKey().to_string()},
      {"no key at all", std::string(encryption.size(), 'x')},
      // Well formed, but a point of low order, with which no secret can be agreed.
      {"a key of low order",
       std::string("\x01\x03\x01", 3) + std::string(encryption.size() - 3, '\0')},
  };
  for (const auto& [name, kid] : keys) {
    SCOPED_TRACE(name);
    // A new chain for each key, since an accepted bad device would stay in the state and burden
    // the next case.
    UserChain bob("bob");
    const ChainDevice desk("desk");
    bob.Root(desk);
    // Starts from a valid link and signs it again after exchanging the encryption key, so the key
    // is the only thing wrong with it.
    Link added = SelfAddedDeviceLink(bob.state(), intruder);
    Signed<Add>({{INTRODUCING, intruder.key}}, [&](Add& inner, auto&) {
      inner.mutable_key_bag()->mutable_encryption()->set_kid(kid);
    })(added);

    // Both outcomes are allowed: the bad key may be refused at once, or accepted. If it is
    // accepted, adding the phone must still succeed although one device cannot be given a box.
    try {
      bob.Append(added);
    } catch (const ClientException&) {
      continue;  // refused: there is nothing to box for
    }
    EXPECT_NO_THROW(bob.Add(ChainDevice("phone")));
  }
}

TEST_F(UserForgeryTest, ARotationWithoutKeyFromOutsideTheLockdownIsNotRecorded) {
  // A copy of the state after the whole story, in which the tablet is a device. The chain's own
  // state serves as the measure at the end.
  State state = chain.state();
  // No puk is set. From the phone at link 4 such a rotation is refused for not rotating the PUK;
  // from the tablet the refusal comes from update_puks instead.
  PUKRotate inner;
  *inner.mutable_base()->mutable_kid() = tablet.SigningKID();
  const Link forged = SignedLink(state, LinkType::USER_PER_USER_KEY_ROTATE, inner,
                                 {{PREVIOUSLY_VALID, tablet.key}});

  EXPECT_THAT([&] { Builder::append_link_internal(state, forged); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kInvalidLink,
                          "update_puks: programming error, empty puk"));
  EXPECT_TRUE(Snapshot(state) == Snapshot(chain.state()));
}

// A message's canonical hash, which covers every field that a signature covers. Unknown fields are
// not among them: a damaged tag can turn known bytes into unknown ones and leave the hash as it
// was.
template <typename Message>
std::string Canonical(const Message& message) {
  const Hash32 hash = woofSha256(message);
  return std::string(hash.begin(), hash.end());
}

// Who may read what: everything about a state that a damaged link must not bend.
std::string Authority(const State& state) {
  // Written out as one string so that two states compare with ==. Whatever is not listed here,
  // such as a device's name, may differ without failing the test. A state without lockdown counts
  // as class 0.
  std::string all = StrCat("lockdown ", state.LockdownModeApprovalClass().value_or(0));
  // Copied into an ordered map, because a protobuf map has no fixed order of iteration and equal
  // states could otherwise give different strings.
  for (const auto& [seqno, device] :
       std::map(state.GetDevices().begin(), state.GetDevices().end())) {
    all += StrCat(" device ", seqno, device.device_id().device_id(), device.active(),
                  device.device_type().value(), Canonical(device.keys()), " class ",
                  State::approval_class(device));
  }
  // The generations keep the order in which they are recorded, so a swap shows as well as a
  // change.
  for (const client::PerUserKeyEntry& puk : state.Record().puks()) all += Canonical(puk);
  return all;
}

// The bits to flip, and whether the header lacks its omittable fields.
class FlippedByteTest : public UserForgeryTest,
                        public ::testing::WithParamInterface<std::tuple<int, bool>> {};

// Damages every byte of every link, one at a time. Each damaged link must either be refused and
// leave no trace, or be accepted and leave every key and class as they would be without the
// damage.
TEST_P(FlippedByteTest, IsRefusedOrChangesNoDeviceKeyOrClass) {
  const auto [mask, stripped] = GetParam();
  const FetchedLinks links = stripped ? WithoutOmittableFields(chain.links()) : chain.links();

  for (int seqno = 1; seqno <= links.size(); ++seqno) {
    const State before = StateBefore(seqno);
    // Two outcomes are harmless: the link had no effect on authority, or it had exactly the effect
    // of the true link. For the last link the second is the state after the whole chain.
    const std::set<std::string> harmless = {Authority(before), Authority(StateBefore(seqno + 1))};
    const std::string bytes = links[seqno - 1].SerializeAsString();

    const std::string unchanged = Snapshot(before);
    // One byte per round. No mask is zero, so the byte does change each time.
    for (size_t i = 0; i < bytes.size(); ++i) {
      std::string damaged = bytes;
      damaged[i] = static_cast<char>(damaged[i] ^ mask);
      // Copied from the state built once per link, as replaying the chain for every byte would
      // repeat the same work.
      State state = before;
      try {
        // Parsing is inside the try block, so bytes that no longer form a message count as
        // refused.
        Builder::append_link_internal(state, ParseProtoOrThrow<Link>(damaged));
      } catch (const std::exception&) {
        // A refusal must leave nothing behind, or the next link would build on a changed state.
        EXPECT_TRUE(Snapshot(state) == unchanged) << "refused link " << seqno << ", byte " << i;
        continue;
      }
      EXPECT_TRUE(harmless.contains(Authority(state))) << "link " << seqno << ", byte " << i;
    }
  }
}

// Three masks, each with and without the omittable fields, make six runs. In a one-byte protobuf
// tag 0x08 changes the field number: 0x12, field 2, becomes 0x1a, field 3, with the same wire
// type. 0x01 changes the wire type instead, and 0xff turns over every bit.
INSTANTIATE_TEST_SUITE_P(, FlippedByteTest,
                         ::testing::Combine(::testing::Values(0x01, 0x08, 0xff),
                                            ::testing::Bool()));

}  // namespace
}  // namespace orvane::test
