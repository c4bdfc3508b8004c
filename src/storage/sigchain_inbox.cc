/*
 * Answers questions about the stored inbox of sigchain notifications, and lets a caller hold its
 * notifications back for a while. The short getters pass a query to one helper, which runs it on
 * the inbox inside the storage's ReadInbox and brings out only the result, while GetInbox and the
 * debug text take the whole message. Values that must agree with each other are read in a single
 * call, since nothing here ties two calls to the same state. Unset numbers in the message read as
 * 0, which the getters return as they are.
 */
#include "storage/sigchain_inbox.h"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>

#include "core/chain_types.h"
#include "core/exceptions.h"
#include "core/proto_util.h"
#include "core/str_cat.h"
#include "proto/client/inbox.pb.h"
#include "proto/client/secret_store.pb.h"

namespace orvane {
namespace {

using Item = client::SigchainInboxItem;

// The escrow inbox is a single message outside the item list, so three items and an escrow inbox
// make 4. The PUK and device approval notices are not counted.
size_t messageCount(const client::SigchainInbox& inbox) {
  return static_cast<size_t>(inbox.items_size()) + (inbox.has_escrow_inbox() ? 1 : 0);
}

// Types without a detail of their own fall back to the type's name, which the debug text then
// shows twice.
std::string describe(const Item& item) {
  switch (item.type()) {
    case Item::EMAIL:
      return "New Email: " + item.email().email();
    case Item::ACCOUNT:
      return "New Account: " + item.account().id();
    default:
      return to_string(item.type());
  }
}

}  // namespace

SigchainInbox::SigchainInbox(GlobalContext* gctx, std::unique_ptr<ISigchainInboxStorage> storage)
    : Contextified(gctx), LabelingLogger(GetLog(), "SI"), storage_(std::move(storage)) {}

client::SigchainInbox SigchainInbox::GetInbox(const ContextPtr& ctx) const {
  return storage_->GetInbox(ctx);
}

// The return type is deduced, so this definition has to stay above the getters that use it. A
// query must return a value that owns its data, because the inbox is only lent to it for the call.
template <typename Query>
auto SigchainInbox::read(const ContextPtr& ctx, Query query) const {
  // Value-initialized, so a number starts at 0 and a flag at false before the query assigns its
  // result.
  std::invoke_result_t<Query, const client::SigchainInbox&> found{};
  storage_->ReadInbox(ctx, [&](const client::SigchainInbox& inbox) { found = query(inbox); });
  return found;
}

// Returns an empty function if the storage does not pause, so test the result before calling it.
// The function keeps a plain `this`, so the inbox must outlive it, and each call resumes again, so
// call it once.
std::function<void()> SigchainInbox::PauseNotifications(const ContextPtr& ctx,
                                                        const std::string& reason) {
  if (!storage_->PauseNotifications(ctx, reason)) return {};
  return [this, ctx] {
    // A failure to resume ends in the log and does not reach the caller of the function.
    try {
      storage_->ResumeNotifications(ctx);
    } catch (...) {
      OV_LOG_AS(*this, "PauseNotifications", ctx, kError,
                "Failed to resume notifications: ", GetExceptionMessage(std::current_exception()));
    }
  };
}

uint64_t SigchainInbox::GetMaxSeqnoSeen(const ContextPtr& ctx) const {
  return read(ctx,
              [](const client::SigchainInbox& inbox) { return inbox.max_seqno_seen().seqno(); });
}

// Count, root hash and link come from one read, so they describe the same state. Without a counted
// link its seqno is 0 and its hash is empty.
SigchainInbox::Counted SigchainInbox::GetCounted(const ContextPtr& ctx) const {
  return read(ctx, [](const client::SigchainInbox& inbox) {
    return Counted{.seen = inbox.max_seqno_seen().seqno(),
                   .root_hash = inbox.chain_root().hash(),
                   .link_seqno = inbox.has_counted_link() ? inbox.counted_link_seqno().seqno() : 0,
                   .link_hash = inbox.counted_link().hash()};
  });
}

uint64_t SigchainInbox::GetMaxSeqnoDismissed(const ContextPtr& ctx) const {
  return read(
      ctx, [](const client::SigchainInbox& inbox) { return inbox.max_seqno_dismissed().seqno(); });
}

// 0 if there is no approval notice.
uint64_t SigchainInbox::GetDeviceApproveUnreadSeqno(const ContextPtr& ctx) const {
  return read(ctx, [](const client::SigchainInbox& inbox) {
    return inbox.approval_inbox().seqno().seqno();
  });
}

size_t SigchainInbox::GetMessagesSize(const ContextPtr& ctx) const {
  return read(ctx, messageCount);
}

bool SigchainInbox::hasUnreads(const client::SigchainInbox& inbox) {
  return messageCount(inbox) != 0;
}

// Looks through the items until it meets a review, since one may stand behind items of other
// types.
bool SigchainInbox::HasDeviceReviewUnread(const ContextPtr& ctx) const {
  return read(ctx, [](const client::SigchainInbox& inbox) {
    return std::ranges::any_of(inbox.items(),
                               [](const Item& item) { return item.type() == Item::REVIEWNEEDED; });
  });
}

bool SigchainInbox::HasEscrowUnread(const ContextPtr& ctx) const {
  return read(ctx, [](const client::SigchainInbox& inbox) { return inbox.has_escrow_inbox(); });
}

// `links` covers the items alone and `consent` the escrow inbox, so hasUnreads() is true exactly
// when at least one of the two is.
SigchainInbox::Unread SigchainInbox::ReadUnread(const ContextPtr& ctx) const {
  return read(ctx, [](const client::SigchainInbox& inbox) {
    return Unread{.links = !inbox.items().empty(), .consent = inbox.has_escrow_inbox()};
  });
}

namespace {

// The items are in the order of their links.
bool hasUnreadBefore(const client::SigchainInbox& inbox, uint64_t seqno) {
  // Thanks to that order the first item decides for the whole list. With items at 5 and 9, a
  // `seqno` of 5 gives false and 6 gives true.
  return !inbox.items().empty() && inbox.items(0).seqno().seqno() < seqno;
}

}  // namespace

bool SigchainInbox::HasUnreadBefore(const ContextPtr& ctx, uint64_t seqno) const {
  return read(ctx,
              [&](const client::SigchainInbox& inbox) { return hasUnreadBefore(inbox, seqno); });
}

// An item at `own_seqno` itself does not count as waiting, only one before it.
SigchainInbox::FoundLinks SigchainInbox::ReadFoundLinks(const ContextPtr& ctx,
                                                        uint64_t own_seqno) const {
  return read(ctx, [&](const client::SigchainInbox& inbox) {
    return FoundLinks{.dismissed = inbox.max_seqno_dismissed().seqno(),
                      .waiting = hasUnreadBefore(inbox, own_seqno),
                      .starting = inbox.starting_chain() || inbox.found_unchecked()};
  });
}

// Narrower than the `starting` of ReadFoundLinks, which is also true for an inbox with
// `found_unchecked` set.
bool SigchainInbox::IsStartingChain(const ContextPtr& ctx) const {
  return read(ctx, [](const client::SigchainInbox& inbox) { return inbox.starting_chain(); });
}

// Fills the counters inside one read, so that they fit together. The seen count is first written
// as stored and may then be raised to the counted link.
client::SecretStoreSigchainInboxState SigchainInbox::SerializeForSecretStore(
    const ContextPtr& ctx) const {
  client::SecretStoreSigchainInboxState counters;
  storage_->ReadInbox(ctx, [&](const client::SigchainInbox& inbox) {
    const uint64_t seen = inbox.max_seqno_seen().seqno();
    counters.set_max_seqno_seen(seen);
    counters.set_max_seqno_dismissed(inbox.max_seqno_dismissed().seqno());
    // Left unset when the inbox has no root, so that a missing root is not saved as an empty hash.
    if (inbox.has_chain_root()) counters.set_root_hash(inbox.chain_root().hash());
    // The seen count goes with the link that it counted to. An inbox brought back from counters
    // counts to their link until a load has checked it; one that an earlier build moved further
    // names a link behind its count, which proves nothing of the links after it.
    const uint64_t link_seqno = inbox.has_counted_link() ? inbox.counted_link_seqno().seqno() : 0;
    // With 7 seen and a link at 9, 9 is saved along with the link's hash. With 9 seen and a link
    // at 7, 9 is saved without a hash. The test against 0 keeps an inbox that has no link from
    // saving an empty hash.
    if (link_seqno >= seen && link_seqno > 0) {
      counters.set_max_seqno_seen(link_seqno);
      counters.set_seen_link_hash(inbox.counted_link().hash());
    }
  });
  return counters;
}

// Works on its own copy, so the storage is not held while the text is built. The number in the
// first line leaves out the PUK and approval notices that may follow further down.
std::string SigchainInbox::ToDebugString(const ContextPtr& ctx) const {
  const client::SigchainInbox inbox = GetInbox(ctx);
  std::string text = StrCat("\nSigchainInbox has ", messageCount(inbox), " message(s):");
  if (inbox.has_escrow_inbox()) {
    text += StrCat("\n[", inbox.escrow_inbox().seqno().seqno(), "] escrow admin\n");
  }
  for (const Item& item : inbox.items()) {
    text += StrCat("\n[", item.seqno().seqno(), "] type=", to_string(item.type()), " ",
                   describe(item), "\n");
  }
  if (inbox.has_puk_inbox()) {
    text += StrCat("PUK notification: seqno: ", inbox.puk_inbox().seqno().seqno(), "\n");
  }
  if (inbox.has_approval_inbox()) {
    text += StrCat("Device approved notification: seqno: ", inbox.approval_inbox().seqno().seqno(),
                   "\n");
  }
  // The whole inbox follows in encoded form, so this text is as private as the inbox itself.
  return StrCat(text, "MaxSeenSeqno: ", inbox.max_seqno_seen().seqno(),
                "\nhex(client::SigchainInbox): ", EncodeForExternal(inbox));
}

}  // namespace orvane
