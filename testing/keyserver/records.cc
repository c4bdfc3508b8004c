/*
 * Resolves users by id or by owned address, and gives a user's address with its e-mail chain's
 * seqno. Ownership is read from the chain's state, not from profiles.
 */
#include "testing/keyserver/records.h"

namespace orvane::test {

const UserRecord* Records::FindUser(const UserID& uid) const {
  const auto user = users.find(uid);
  return user == users.end() ? nullptr : &user->second;
}

const UserRecord* Records::FindAddressOwner(const std::string& address) const {
  const auto chain = email_chains.find(address);
  if (chain == email_chains.end()) return nullptr;
  const auto owner = chain->second.state.GetOwnerEntity();
  return owner ? FindUser(UserID(owner->id)) : nullptr;
}

std::vector<AssignedAddress> AssignedAddresses(const Records& records, const UserRecord& user) {
  const std::string& address = user.profile.email;
  if (address.empty()) return {};
  // `at` throws if the user's address has no e-mail chain.
  return {{address, records.email_chains.at(address).state.GetSeqno()}};
}

}  // namespace orvane::test
