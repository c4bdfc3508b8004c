// User chains that a test has made by itself, without posting each link.

#include "testing/chains/user_chain.h"
#include "testing/keyserver/records.h"

namespace orvane::test {

UserChain KeyServer::Provision(const UserID& uid, const ChainDevice& device) {
  const auto held = lock();
  const UserRecord& user = records_->users.at(uid);

  std::vector<NormalEmailDetails> emails;
  for (const auto& [address, seqno] : AssignedAddresses(*records_, user)) {
    emails.emplace_back(address, seqno);
  }
  v1::AccountMemberDetails account;
  if (!user.profile.account_id.empty()) {
    account =
        AccountMembership(user.profile.account_id, user.membership_seqno, /*addition_index=*/0);
  }

  UserChain chain(uid.str(), cloud_id_);
  chain.UsePostQuantumKeys(device.key.HasPQ());
  chain.Root(device, emails, account);
  Import(chain);
  return chain;
}

void KeyServer::Import(const UserChain& chain) {
  const auto held = lock();
  UserRecord& user = records_->users.at(chain.uid());
  user.chain = UserRecord(chain.uid()).chain;
  for (const v1::LinkGeneric& link : chain.links()) user.chain.Append(link);

  // The chain does not say which link each came with, so they all travel with the last.
  user.attachments = {
      {user.chain.state.GetSeqno(),
       {{chain.boxes().begin(), chain.boxes().end()}, chain.pq_parts(), chain.device_pq_keys()}}};
}

}  // namespace orvane::test
