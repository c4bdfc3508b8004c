#include "testing/keyserver/user_answer.h"

#include <algorithm>
#include <set>

namespace orvane::test {
namespace {

using user_sigchain::DeviceEntry;
using AccountResults = google::protobuf::Map<std::string, v1::SigchainBatchAccountResult>;

// Cuts pages from chains, and counts the links that are left for later ones.
class Pager {
 public:
  explicit Pager(int page_size) : page_size_(page_size) {}

  FetchedLinks Next(const FetchedLinks& chain, const std::string& iden,
                    const v1::SigchainBatchRequestArg& asked) {
    // A position in some other chain, such as that of a former address, means nothing in this one.
    const bool same_chain = asked.iden().empty() || asked.iden() == iden;
    const uint64_t low = same_chain ? asked.low().seqno() : 0;
    const uint64_t length = chain.size();
    if (low >= length) return {};
    FetchedLinks page = LinksAfter(chain, low, page_size_);
    left_ += length - low - page.size();
    return page;
  }

  uint32_t Left() const { return left_; }

 private:
  int page_size_;
  uint32_t left_ = 0;
};

// Two users of one account may stand at different links of it: the earlier position serves both.
void AddAccountPage(AccountResults& results, const std::string& account_id, FetchedLinks page) {
  FetchedLinks& shared = *results[account_id].mutable_response()->mutable_account_chain();
  const auto first_seqno = [](const FetchedLinks& links) {
    return links[0].outer().seqno().seqno();
  };
  if (!page.empty() && (shared.empty() || first_seqno(page) < first_seqno(shared))) {
    shared = std::move(page);
  }
}

// The encryption key that was introduced together with `signing_key`. Every answer asks this, so it
// is one look-up in the chain's index, not a walk of the devices that a chain may hold by
// thousands: a test that times a load also times the answer that it waits for.
std::optional<std::string> EncryptionKeyOf(const user_sigchain::State& state,
                                           const std::string& signing_key) {
  v1::KID kid;
  kid.set_kid(signing_key);
  const DeviceEntry* device = state.find_device_by_signing_kid_optional(
      kid, user_sigchain::ShouldAllowRevoked::kYes, user_sigchain::ShouldAllowRotated::kYes);
  if (!device) return std::nullopt;
  if (device->keys().signing().kid() == signing_key) return device->keys().encryption().kid();
  for (const auto& keys : device->previous_keys()) {
    if (keys.signing().kid() == signing_key) return keys.encryption().kid();
  }
  return std::nullopt;
}

// The user's newest escrow device whose key is boxed for `reader`, revoked or not; nothing if there
// is none. One look-up too.
std::optional<DeviceEntry> EscrowDeviceOf(const user_sigchain::State& state, const Signer& reader) {
  auto found = state.GetEscrowAdminDeviceAndKey(GroupMember(reader.uid));
  if (!found) return std::nullopt;
  return std::move(found->first);
}

void AddSeedBoxes(const UserRecord& user, const std::string& receiver_key,
                  v1::SigchainBatchResponse& answer) {
  for (const auto& [seqno, attachments] : user.attachments) {
    for (const v1::UserKeyBox& box : attachments.boxes) {
      if (box.has_ad() && box.receiver_key().kid() == receiver_key) *answer.add_puk_seeds() = box;
    }
  }
}

void AddLatestEscrowBox(const UserRecord& user, const DeviceEntry& device,
                        v1::SigchainBatchResponse& answer) {
  const auto& device_of_link = user.chain.state.Record().device_key_to_device();
  const v1::UserKeyBox* latest = nullptr;
  for (const auto& [seqno, attachments] : user.attachments) {
    for (const v1::UserKeyBox& box : attachments.boxes) {
      const auto boxed = device_of_link.find(box.escrow_ad().escrowed_user_seqno().seqno());
      if (boxed != device_of_link.end() && boxed->second == device.seqno().seqno()) latest = &box;
    }
  }
  if (latest) *answer.add_puk_seeds() = *latest;
}

void AddBoxes(const UserQuestion& question, v1::SigchainBatchResponse& answer) {
  const auto& [user, arg, reader, page_size] = question;
  const user_sigchain::State& state = user.chain.state;

  if (arg.has_device_signing_key() || reader) {
    const std::string& signing_key =
        arg.has_device_signing_key() ? arg.device_signing_key().kid() : reader->key;
    if (const auto key = EncryptionKeyOf(state, signing_key)) AddSeedBoxes(user, *key, answer);
  }
  if (const std::optional<DeviceEntry> escrow_device =
          reader ? EscrowDeviceOf(state, *reader) : std::nullopt) {
    AddLatestEscrowBox(user, *escrow_device, answer);
    AddSeedBoxes(user, escrow_device->keys().encryption().kid(), answer);
  }
}

// Post-quantum keys are large, so each travels once, with its link. Those of the per-user keys
// travel only on request, and a reader who has missed some asks for them all. Only the links of the
// page are looked up, unless every part is asked for.
void AddPostQuantumKeys(const UserQuestion& question, v1::SigchainBatchResponse& answer) {
  const bool wants_parts = !question.arg.pq_key_types().empty();
  const bool wants_all_parts = question.arg.need_puk_pq_parts() && !answer.more();
  const auto add = [&](const Attachments& attachments, bool in_page) {
    const auto& [boxes, parts, keys] = attachments;
    if (in_page) answer.mutable_pq_keys()->Add(keys.begin(), keys.end());
    if (wants_all_parts || (wants_parts && in_page)) {
      answer.mutable_puk_pq_parts()->Add(parts.begin(), parts.end());
    }
  };

  std::set<uint64_t> page;
  for (const v1::LinkGeneric& link : answer.user_chain()) page.insert(link.outer().seqno().seqno());
  const auto& attachments = question.user.attachments;
  if (wants_all_parts) {
    for (const auto& [seqno, attached] : attachments) add(attached, page.contains(seqno));
    return;
  }
  for (const uint64_t seqno : page) {
    if (const auto attached = attachments.find(seqno); attached != attachments.end()) {
      add(attached->second, true);
    }
  }
}

}  // namespace

v1::SigchainBatchResponse AnswerForUser(const Records& records, const UserQuestion& question,
                                        AccountResults* account_results) {
  const UserRecord& user = question.user;
  const std::string& email = user.profile.email;
  const std::string& account_id = user.profile.account_id;
  Pager pager(question.page_size);
  v1::SigchainBatchResponse answer;

  for (const v1::SigchainBatchRequestArg& asked : question.arg.chains()) {
    const ChainType type = sigchain_utils::to_chain_type(asked.chain_type());
    if (type == ChainType::USER) {
      *answer.mutable_user_chain() = pager.Next(user.chain.links, user.profile.uid.str(), asked);
    } else if (type == ChainType::EMAIL && !email.empty()) {
      answer.mutable_email_iden()->set_email(email);
      *answer.mutable_email_chain() =
          pager.Next(records.email_chains.at(email).links, email, asked);
    } else if (type == ChainType::ACCOUNT && !account_id.empty()) {
      answer.mutable_account_iden()->set_id(account_id);
      FetchedLinks page =
          pager.Next(records.accounts.at(account_id).chain.links, account_id, asked);
      if (account_results) {
        AddAccountPage(*account_results, account_id, std::move(page));
      } else {
        *answer.mutable_account_chain() = std::move(page);
      }
    } else if (type == ChainType::MEMBERSHIP && !account_id.empty()) {
      // A reader is shown only the link that added this user.
      *answer.mutable_membership_chain() =
          LinksAfter(records.accounts.at(account_id).members.links, user.membership_seqno - 1, 1);
    }
  }

  if (pager.Left() > 0) {
    answer.set_more(true);
    answer.set_more_count(pager.Left());
  } else {
    AddBoxes(question, answer);
  }
  AddPostQuantumKeys(question, answer);
  return answer;
}

}  // namespace orvane::test
