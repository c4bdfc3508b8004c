// Rewriting history: what a client's stored chain tails are there to catch.

#include <stdexcept>

#include "testing/keyserver/records.h"

namespace orvane::test {
namespace {

// Replays the first `seqno` links into `empty`, so that the state is rebuilt along with the links:
// of five links and seqno 3, links 1 to 3 remain. A seqno past the end keeps them all.
template <typename SomeChain>
void Truncate(SomeChain& chain, SomeChain empty, uint64_t seqno) {
  for (const v1::LinkGeneric& link : LinksAfter(chain.links, 0, seqno)) empty.Append(link);
  chain = std::move(empty);
}

[[noreturn]] void ThrowUnsupported() {
  throw std::invalid_argument("not a user, e-mail or account chain");
}

}  // namespace

uint64_t KeyServer::Seqno(ChainType type, const std::string& iden) const {
  const auto held = lock();
  if (type == ChainType::USER) {
    const UserRecord* user = records_->FindUser(UserID(iden));
    return user ? user->chain.links.size() : 0;
  }
  if (type == ChainType::EMAIL) {
    const auto chain = records_->email_chains.find(Normalized(iden));
    return chain == records_->email_chains.end() ? 0 : chain->second.links.size();
  }
  if (type != ChainType::ACCOUNT) ThrowUnsupported();
  const auto account = records_->accounts.find(iden);
  return account == records_->accounts.end() ? 0 : account->second.chain.links.size();
}

void KeyServer::RollBack(ChainType type, const std::string& iden, uint64_t seqno) {
  const auto held = lock();
  if (type == ChainType::USER) {
    UserRecord& user = records_->users.at(UserID(iden));
    // A fresh record supplies an empty chain that already knows the user's id.
    Truncate(user.chain, UserRecord(user.profile.uid).chain, seqno);
    // Attachments go by seqno, and upper_bound spares that of `seqno` itself. Any left behind
    // would attach themselves to new links with the same numbers.
    user.attachments.erase(user.attachments.upper_bound(seqno), user.attachments.end());
  } else if (type == ChainType::EMAIL) {
    Truncate(records_->email_chains.at(Normalized(iden)), {}, seqno);
  } else if (type == ChainType::ACCOUNT) {
    Truncate(records_->accounts.at(iden).chain, {}, seqno);
  } else {
    ThrowUnsupported();
  }
}

// The server cannot sign for a device, so it fills the gap with unsigned links that change nothing.
void KeyServer::Fork(ChainType type, const std::string& iden, uint64_t seqno) {
  // Seqno and RollBack lock again while this lock is held, so it has to be recursive.
  const auto held = lock();
  const uint64_t length = Seqno(type, iden);
  // Looked up before the rollback, which may remove the link that names the owner. The pointer
  // stays good, since the user's map entry is not erased.
  const UserRecord* address_owner = records_->FindAddressOwner(Normalized(iden));
  RollBack(type, iden, seqno);

  // Length 5 rolled back to 2 gets three new links, 3 to 5. The loop relies on each branch to
  // lengthen the chain.
  while (Seqno(type, iden) < length) {
    if (type == ChainType::USER) {
      UserRecord& user = records_->users.at(UserID(iden));
      user.chain.Append(UserEmailChangeLink(user.chain.state, AssignedAddresses(*records_, user),
                                            nextLinkTime()));
    } else if (type == ChainType::EMAIL) {
      EmailChain& chain = records_->email_chains.at(Normalized(iden));
      email_sigchain_maker::Owner owner;
      if (address_owner) owner = address_owner->profile.uid;
      chain.Append(EmailOwnerLink(chain.state, owner, nextLinkTime()));
    } else {
      SetMinManifestVersion(iden, records_->accounts.at(iden).chain.state.min_manifest_version());
    }
  }
}

}  // namespace orvane::test
