// Chain links, from a lying key server and from a user who signs whatever they like.

#include <algorithm>

#include "fuzz/target.h"
#include "testing/chains/life_story.h"
#include "testing/chains/snapshot.h"

namespace orvane::test {
namespace {

using sigchain_utils::claimed_type;

// Replays links against recorded chain states and checks what the builders make of them. Each
// target's constructor walks genuine chains once and keeps, for each link, the state just ahead of
// it. Run picks one of these places by the variant, rebuilds the state from its record and appends
// the data there, so runs share no chain state. Both targets append through the helper below,
// which demands that a refusal leaves no trace. ChainLinks appends a link as it was served, while
// SignedLinks signs it again first and then appends genuine successors.
template <typename Builder, typename State>
bool AppendsWhollyOrNotAtAll(State& state, const v1::LinkGeneric& link) {
  // The builder works on the state in place, so the picture to compare with must be taken before
  // the call.
  const std::string before = Snapshot(state);
  const uint64_t seqno = state.GetSeqno();
  if (!Accepts([&] { Builder::append_link_internal(state, link); })) {
    Expect(Snapshot(state) == before, "a refused link changes nothing");
    return false;
  }
  Expect(state.GetSeqno() == seqno + 1, "an accepted link takes the next place");
  // Serializes the state, builds a second one from the result and compares the two. Whatever
  // Snapshot shows but Serialize drops is caught here.
  Expect(Snapshot(State(state.Serialize())) == Snapshot(state), "a state survives being stored");
  return true;
}

// One instance for each body type gives plain functions of one signature, which the table in
// SignedBody can hold. A body that does not parse still gets a hash, of whatever the parser left
// in the message.
template <typename Inner>
Hash32 BodyAs(const v1::LinkGeneric& link) {
  Inner inner;
  inner.ParseFromString(link.inner());  // The verifier refuses what does not parse.
  return woofSha256(inner);
}

// Nothing unless the link is of a kind that devices sign.
std::optional<Hash32> SignedBody(const v1::LinkGeneric& link) {
  using enum LinkType;
  static const std::map<LinkType, Hash32 (*)(const v1::LinkGeneric&)> hashers = {
      {USER_ROOT, BodyAs<v1::InnerLinkUserRoot>},
      {USER_DEVICE_ADD, BodyAs<v1::InnerLinkDeviceAdd>},
      {USER_DEVICE_APPROVE, BodyAs<v1::InnerLinkDeviceApprove>},
      {USER_DEVICE_REVOKE, BodyAs<v1::InnerLinkDeviceRevoke>},
      {USER_DEVICE_ROTATE, BodyAs<v1::InnerLinkDeviceRotate>},
      {USER_PER_USER_KEY_ROTATE, BodyAs<v1::InnerLinkPerUserKeyRotate>},
      {USER_DEVICE_RENAME, BodyAs<v1::InnerLinkDeviceRename>},
      {USER_DEVICE_ADD_AND_APPROVE, BodyAs<v1::InnerLinkDeviceAddAndApprove>},
      {USER_SET_LOCKDOWN, BodyAs<v1::InnerLinkSetLockdown>}};
  // The kind is the one that the outer header claims, so a body of another kind is hashed as if it
  // were of the claimed one.
  const auto hasher = hashers.find(claimed_type(link.outer()));
  if (hasher == hashers.end()) return std::nullopt;
  return hasher->second(link);
}

// The variant picks a place in one of five chains, and the data is the link served for it.
class ChainLinks : public FuzzTarget {
 public:
  // The order of these calls, and of the links in them, fixes which variant means which place. A
  // link put in the middle shifts the places after it, and saved inputs then meet other states.
  ChainLinks() {
    addUserChain();
    addAccountChains();
  }

  std::vector<Input> Seeds() override { return seeds_; }

  bool Run(const Input& input) override {
    v1::LinkGeneric link;
    return link.ParseFromString(input.data) && places_[input.variant % places_.size()](link);
  }

 private:
  using UserLinks = Chain<user_sigchain::State, user_builder::Builder>;

  void addUserChain() {
    const LifeStory story;
    UserLinks user{.state = {story.chain.uid(), /*is_self=*/false}};
    for (const v1::LinkGeneric& link : story.chain.links()) add(user, link);
    // Each of these links is built from the state that the add before it left, so the calls cannot
    // change places.
    add(user, UserAccountChangeLink(user.state, AccountMembership("acme", 2, 0), 1));
    add(user, ServerRevokeLink(user.state, {story.tablet.id}, 1));
    add(user, UnknownLink(user.state, /*ignore_if_unsupported=*/true, 1));
  }

  void addAccountChains() {
    AccountChain account;
    add(account, AccountRootLink("acme", kCommercialCloudId, 1));
    add(account, AccountADNLink(account.state, "acme.example", 2, 2));
    add(account, AccountIDPLink(account.state, "login.example", 3));
    add(account, AccountSettingsLink(account.state, 2, 4));

    ADNChain domain;
    add(domain, ADNRootLink("acme.example", kCommercialCloudId, 1));
    add(domain, ADNAccountLink(domain.state, "acme", 2, 2));

    EmailChain address;
    add(address, EmailRootLink("ada@example.com", kCommercialCloudId, 1));
    add(address, EmailOwnerLink(address.state, UserID("ada"), 2));

    MembershipChain members;
    add(members, MembershipRootLink("acme", kCommercialCloudId, 1));
    add(members, ChangeMembersLink(members.state, {{"ada"}, {"bob"}}, {}, 2));
    add(members, ChangeMembersLink(members.state, {{"eve"}}, {{"bob"}}, 3));
  }

  template <typename State, typename Builder>
  void add(Chain<State, Builder>& chain, const v1::LinkGeneric& genuine) {
    // Where the header leaves out the hash of the body, an unsigned body can be anything.
    const auto variant = static_cast<uint8_t>(places_.size());
    v1::LinkGeneric open = genuine;
    // A link marked ignore_if_unsupported keeps its header whole.
    if (!open.outer().ignore_if_unsupported()) open.mutable_outer()->clear_body();
    seeds_.push_back({variant, genuine.SerializeAsString()});
    seeds_.push_back({variant, open.SerializeAsString()});

    // The closure outlives the chain, which is local to the caller, so it holds copies. The record
    // is taken before the genuine link is appended, and is thus the state which that link was made
    // for.
    places_.emplace_back([stored = chain.state.Record(), genuine](const v1::LinkGeneric& link) {
      State state(stored);
      if (!AppendsWhollyOrNotAtAll<Builder>(state, link)) return false;
      // Only the user's chain is checked. If the genuine link is a rename, an accepted link that
      // claims a device-signed kind must have the hash of that same rename. If the genuine link is
      // of a kind that devices do not sign, its SignedBody is empty, and an accepted device-signed
      // link fails the comparison.
      if (std::is_same_v<State, user_sigchain::State> && !link.outer().ignore_if_unsupported() &&
          claimed_type(link.outer()) != LinkType::USER_DEVICE_REVOKE && SignedBody(link)) {
        Expect(SignedBody(link) == SignedBody(genuine), "the server cannot speak for a device");
      }
      return true;
    });
    // Comes last, because the record above must not contain this link, while the next call needs a
    // state that does.
    chain.Append(genuine);
  }

  std::vector<std::function<bool(const v1::LinkGeneric&)>> places_;
  std::vector<Input> seeds_;
};

// The data takes the place of one link of a user's chain. It and the links after it are signed
// anew, so that the rules behind the signatures are reached, and meet the state that it leaves.
class SignedLinks : public FuzzTarget {
 public:
  SignedLinks() {
    user_sigchain::State state(story_.chain.uid(), /*is_self=*/false);
    for (const v1::LinkGeneric& link : story_.chain.links()) {
      // Recorded before the append in the next line, so that the place holds the state that its
      // link extends.
      places_.push_back({state.Record(), link, signersOf(link)});
      user_builder::Builder::append_link_internal(state, link);
    }
  }

  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    for (size_t at = 0; at < places_.size(); ++at) {
      v1::LinkGeneric link = places_[at].link;
      // The append helper throws away the signatures and makes new ones, so mutations of them
      // would change nothing.
      link.clear_link_signatures();
      seeds.push_back({static_cast<uint8_t>(at), link.SerializeAsString()});
    }
    return seeds;
  }

  bool Run(const Input& input) override {
    size_t at = input.variant % places_.size();
    user_sigchain::State state(places_[at].before);
    v1::LinkGeneric link;
    if (!link.ParseFromString(input.data) || !append(state, link, places_[at])) return false;
    // The end is worked out from the first place, before the loop moves on. With ten places and a
    // start at 2, the end is min(6, 10), and 3, 4 and 5 follow; with a start at 8, only 9 does;
    // with a start at 9, none does, and the run still succeeds.
    for (const size_t end = std::min(at + 1 + kFollowers, places_.size()); ++at < end;) {
      if (!append(state, places_[at].link, places_[at])) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kFollowers = 3;

  struct Place {
    client::UserChainState before;
    v1::LinkGeneric link;
    Signatures signers;
  };

  // Signing is deterministic, so a key is known by the signature that it makes.
  Signatures signersOf(const v1::LinkGeneric& link) const {
    Signatures signers;
    for (const v1::LinkSignature& signature : link.link_signatures().signatures()) {
      const auto role = static_cast<SigType>(signature.sig_type().value());
      // Each signature is made again with every candidate key under its own role. One made by a
      // key outside this list finds no match, and the link would later be signed without it.
      for (const DeviceKey& key : {story_.first_laptop_key, story_.laptop.key, story_.phone.key,
                                   story_.backup.key, story_.kiosk.key, story_.tablet.key}) {
        v1::LinkSignatures made;
        user_sigchain_maker::add_signature(link.outer(), key, role, made);
        if (made.signatures(0).sig().sig() == signature.sig().sig())
          signers.emplace_back(role, key);
      }
    }
    return signers;
  }

  static bool append(user_sigchain::State& state, v1::LinkGeneric link, const Place& place) {
    // The kind and the header come from the place, not from the data, of which only the rest of
    // the link counts.
    const LinkType type = claimed_type(place.link.outer());
    *link.mutable_outer() = place.link.outer();
    link.clear_link_signatures();
    // For a kind that devices sign, the header is built anew on the current state and the hash of
    // the data's body, so a follower still connects after a changed link.
    if (const std::optional<Hash32> body = SignedBody(link)) {
      *link.mutable_outer() = NextOuterLink(state, type, *body);
    } else {
      // Other kinds keep their genuine header, but without the body's hash, which the data need
      // not match, and with the current tail as predecessor, since a changed link before it alters
      // that hash.
      link.mutable_outer()->clear_body();
      *link.mutable_outer()->mutable_prev() = state.GetTailHash();
    }
    // Signing has to wait until the header is final, because the signatures are made over it.
    for (const auto& [role, key] : place.signers) {
      user_sigchain_maker::add_signature(link.outer(), key, role, *link.mutable_link_signatures());
    }
    return AppendsWhollyOrNotAtAll<user_builder::Builder>(state, link);
  }

  const LifeStory story_;
  std::vector<Place> places_;
};

// Initialising this constant is what registers the targets. The second is registered only if the
// first call returns true.
const bool kRegistered =
    RegisterTarget<ChainLinks>("chain_links") && RegisterTarget<SignedLinks>("signed_links");

}  // namespace
}  // namespace orvane::test
