// The private mail and voicemail services through which an administrator reads an escrowee's data.

#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <gsl/util>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/condition_variable_any.h"
#include "core/exceptions.h"
#include "escrow/tasks.h"
#include "session/service_handler.h"
#include "session/use_counted.h"

namespace orvane {

// One escrowee's mail or voicemail service, with all that it borrows. Its session count is that of
// its routed sessions plus that of the requests which it has yet to answer.
template <typename Service>
struct Escrowed : UseCounted {
  Escrowed(ServiceHandler::UCtxPtr escrowee, std::shared_ptr<IAppCommon> host)
      : proxy(std::move(host)), lease(std::move(escrowee)) {
    service.SetGlobalContext(lease.GetGlobalContext());
    service.SetDeviceKeyProvider(lease.GetDeviceKeyProvider());
  }

  // Runs `call`, which hands the service a request, unless the instance has been ended; else
  // returns why it was. An end waits for the calls under way on other threads, so that a request
  // handed over before it is answered by the service's Uninit. A call on the ending thread is not
  // waited for: a service that cannot queue a request answers it at once, on the main thread
  // through the host, who may then ask again or end the instance from inside that answer.
  template <typename Call>
  Status UnlessEnded(const Call& call) {
    const std::thread::id self = std::this_thread::get_id();
    {
      const std::lock_guard lock(end_mutex_);
      if (ended_) return *ended_;
      calls_.insert(self);
    }
    const auto done = gsl::finally([&] {
      const std::lock_guard lock(end_mutex_);
      calls_.erase(calls_.find(self));
      calls_done_.notify_all();
    });
    call();
    return kSuccess;
  }

  // Before Uninit. The first reason is the one given.
  void MarkEnded(const ErrorDesc& why) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(end_mutex_);
    if (!ended_) ended_ = why;
    calls_done_.wait(lock, [&] { return calls_.size() == calls_.count(self); });
  }

  const std::shared_ptr<IAppCommon> proxy;
  const ServiceHandler::UCtxPtr lease;
  Service service;

 private:
  std::mutex end_mutex_;
  std::condition_variable calls_done_;
  std::optional<ErrorDesc> ended_;
  // The threads in UnlessEnded's call, once for each call.
  std::multiset<std::thread::id> calls_;
};

// The instances of one kind, at most one for each escrowee, and the routes to their open sessions.
// `Kind` names the types `Key`, `SessionID` and `Service` and words the errors.
//
// Thread-safe, and owned by a shared_ptr. No instance is called under `mutex_`: it may call the
// host, who may call back in.
template <typename Kind>
class EscrowedInstances : public std::enable_shared_from_this<EscrowedInstances<Kind>> {
 public:
  using Key = typename Kind::Key;
  using SessionID = typename Kind::SessionID;
  using Service = typename Kind::Service;
  using Entry = Escrowed<Service>;

  // A use of an instance. It keeps EndIdle away. EndOf and EndAll end the instance all the same,
  // which then refuses whatever is asked through the handle's Queue.
  class Handle {
   public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)), use_(entry_.get()) {}

    Service* operator->() const { return &entry_->service; }
    // Whose instance it is.
    UserID Owner() const { return entry_->lease.GetGlobalContext()->GetUID(); }
    // The runtime that the instance is on.
    const ServiceHandler::UCtxPtr& Lease() const { return entry_->lease; }
    // Call it before a request whose answer leads to NoteAnswer.
    void ExpectAnswer() const { entry_->AddSessions(1); }
    // Runs `call`, which asks the instance through this handle, unless the instance has been
    // ended. Then the error is why, and the request is the caller's to answer.
    template <typename Call>
    Status Queue(const Call& call) const {
      return entry_->UnlessEnded(call);
    }

   private:
    std::shared_ptr<Entry> entry_;
    UseCountedPtr<Entry> use_;
  };

  // An instance, and how to initialise and authenticate it on the main thread.
  struct Draft {
    std::shared_ptr<Entry> entry;
    std::function<Status(Service&)> start;
  };

  // For a worker. Calls `draft` only if there is no instance yet. A failure leaves nothing behind.
  ErrorOrResult<Handle> GetOrCreate(const ContextPtr& ctx, const Key& key,
                                    const std::function<ErrorOrResult<Draft>()>& draft) {
    const std::lock_guard creating(create_mutex_);
    {
      std::unique_lock lock(mutex_);
      // An escrowee's Manager serves one host at a time, and that may still be the predecessor's.
      ended_.wait(lock, ctx->GetCanceler(), [&] { return ending_ == 0 || entries_.contains(key); });
      if (const auto found = entries_.find(key); found != entries_.end()) {
        return Handle(found->second);
      }
    }
    ctx->ThrowOnCanceled();
    const ErrorOrResult<Draft> drafted = draft();
    if (drafted.IsError()) return drafted.GetError();
    const Draft& fresh = drafted.GetResult();
    return LambdaTask<ErrorOrResult<Handle>>::RunSync(
        *fresh.entry->lease.GetGlobalContext()->GetManager(), ctx,
        [self = this->shared_from_this(), key, fresh] { return self->start(key, fresh); });
  }

  // The instance of `key` has answered a request, with these sessions for the host to close. An id
  // that is routed already keeps its route. The ids that the batch `batch` reserved are released in
  // the same step, so that no other batch can take one in between.
  void NoteAnswer(const Key& key, const std::vector<SessionID>& sessions = {},
                  const std::optional<std::string>& batch = std::nullopt) {
    std::shared_ptr<Entry> answered;
    {
      const std::lock_guard lock(mutex_);
      if (batch) releaseLocked(key, *batch);
      const auto found = entries_.find(key);
      if (found == entries_.end()) return;
      for (const SessionID& id : sessions) {
        if (routes_.emplace(id, found->second).second) found->second->AddSessions(1);
      }
      answered = found->second;
    }
    // Outside the lock: the last session may leave the instance idle, and its notice calls out.
    answered->AddSessions(-1);
  }

  // Holds `ids` for a batch of `key`'s instance until NoteAnswer or Unreserve, and returns the
  // name under which the instance is to be asked for it: the host's `request_id` (RequestOf), made
  // unique. The host may give two batches in flight one request id, and an answer that fails as a
  // whole names no session, so only its own name tells which batch's ids it frees. The host chooses
  // the ids, and two batches in flight must not both open one: nothing, and nothing held, if one
  // of them is routed or held already.
  std::optional<std::string> Reserve(const Key& key, const std::string& request_id,
                                     const std::vector<SessionID>& ids) {
    const std::lock_guard lock(mutex_);
    const auto taken = [&](const SessionID& id) {
      return routes_.contains(id) || reserved_ids_.contains(id);
    };
    if (std::ranges::any_of(ids, taken)) return std::nullopt;
    reserved_ids_.insert(ids.begin(), ids.end());
    std::string batch = std::to_string(++batches_) + kBatchSeparator + request_id;
    reservations_.push_back({key, batch, ids});
    return batch;
  }
  // For a batch that was refused before its instance could answer.
  void Unreserve(const Key& key, const std::string& batch) {
    const std::lock_guard lock(mutex_);
    releaseLocked(key, batch);
  }
  // The host's request id of a batch that Reserve named.
  static std::string RequestOf(const std::string& batch) {
    const size_t separator = batch.find(kBatchSeparator);
    return separator == std::string::npos ? batch : batch.substr(separator + 1);
  }

  // What `find` returns for the first instance, of those listed or being ended, for which it
  // returns something. It is called outside the lock.
  template <typename Find>
  auto FindInAny(const Find& find) const -> decltype(find(std::declval<const Service&>())) {
    std::vector<std::shared_ptr<Entry>> all;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& [key, entry] : entries_) all.push_back(entry);
      all.insert(all.end(), being_ended_.begin(), being_ended_.end());
    }
    for (const auto& entry : all) {
      if (auto found = find(std::as_const(entry->service))) return found;
    }
    return {};
  }

  ErrorOrResult<Handle> Route(const SessionID& id) const {
    const std::lock_guard lock(mutex_);
    const auto found = routes_.find(id);
    if (found == routes_.end()) return invalidSession(id);
    return Handle(found->second);
  }

  // Route, for the last time: the session no longer counts.
  ErrorOrResult<Handle> Unroute(const SessionID& id) {
    const std::lock_guard lock(mutex_);
    const auto route = routes_.extract(id);
    if (route.empty()) return invalidSession(id);
    Handle handle(route.mapped());
    route.mapped()->AddSessions(-1);
    return handle;
  }

  bool HasIdle() const {
    const std::lock_guard lock(mutex_);
    return std::ranges::any_of(entries_, [](const auto& entry) { return entry.second->IsIdle(); });
  }

  // These two are for the main thread. After EndAll no instance is made any more.
  void EndIdle() {
    std::unique_lock lock(mutex_);
    endIf(lock, notInitialized(), [](const Entry& entry) { return entry.IsIdle(); });
  }
  // Those of the escrowee `uid`, and the routes to their sessions. A request that comes through a
  // handle afterwards is refused with `why`.
  void EndOf(const UserID& uid, const ErrorDesc& why) {
    std::unique_lock lock(mutex_);
    const auto is_theirs = [&](const Entry& entry) {
      return entry.lease.GetGlobalContext()->GetUID() == uid;
    };
    std::erase_if(routes_, [&](const auto& route) { return is_theirs(*route.second); });
    // Only instances keyed by their user reserve ids.
    if constexpr (std::is_same_v<Key, UserID>) {
      std::erase_if(reservations_, [&](const Reservation& reserved) {
        if (reserved.key != uid) return false;
        for (const SessionID& id : reserved.ids) reserved_ids_.erase(reserved_ids_.find(id));
        return true;
      });
    }
    endIf(lock, why, is_theirs);
  }
  // Those on the runtime `runtime`, as EndOf, for a runtime that another has replaced: an
  // instance of the same user on its successor is kept. The batches in flight on those instances
  // free their ids with their answers, as the instances' ends answer them.
  void EndOn(const GlobalContext* runtime, const ErrorDesc& why) {
    std::unique_lock lock(mutex_);
    const auto is_on = [&](const Entry& entry) {
      return entry.lease.GetGlobalContext() == runtime;
    };
    std::erase_if(routes_, [&](const auto& route) { return is_on(*route.second); });
    endIf(lock, why, is_on);
  }
  void EndAll() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    routes_.clear();
    reservations_.clear();
    reserved_ids_.clear();
    endIf(lock, notInitialized(), [](const Entry&) { return true; });
  }

 private:
  static ErrorDesc notInitialized() {
    return ErrorDesc(ErrorCode::kGeneric, Kind::kNotInitialized);
  }

  // The ids of a batch in flight.
  struct Reservation {
    Key key;
    std::string batch;
    std::vector<SessionID> ids;
  };

  // In a batch's name, between its number and the host's request id.
  static constexpr char kBatchSeparator = ' ';

  void releaseLocked(const Key& key, const std::string& batch) {
    const auto found = std::ranges::find_if(reservations_, [&](const Reservation& reserved) {
      return reserved.key == key && reserved.batch == batch;
    });
    if (found == reservations_.end()) return;
    for (const SessionID& id : found->ids) reserved_ids_.erase(reserved_ids_.find(id));
    reservations_.erase(found);
  }

  static ErrorDesc invalidSession(const SessionID& id) {
    return ErrorDesc(ErrorCode::kGeneric, StrCat(Kind::kInvalidSession, id));
  }

  // The main thread lists the instance too, so that one whose creator has stopped waiting is still
  // found by the clean-up.
  ErrorOrResult<Handle> start(const Key& key, const Draft& draft) {
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return notInitialized();
      if (entries_.contains(key)) return ErrorDesc(ErrorCode::kGeneric, Kind::kAlreadyUsed);
    }
    if (const Status started = draft.start(draft.entry->service); started.IsError()) {
      draft.entry->service.Uninit();
      return started.GetError();
    }
    const std::lock_guard lock(mutex_);
    entries_.emplace(key, draft.entry);
    return Handle(draft.entry);
  }

  // Each instance is marked before its Uninit, and outside `mutex_`: the mark waits for the calls
  // through a handle on other threads, whose refusal may come back through NoteAnswer.
  template <typename Predicate>
  void endIf(std::unique_lock<std::mutex>& lock, const ErrorDesc& why, Predicate should_end) {
    std::vector<std::shared_ptr<Entry>> taken;
    std::erase_if(entries_, [&](const auto& entry) {
      if (!should_end(*entry.second)) return false;
      taken.push_back(entry.second);
      return true;
    });
    ++ending_;
    being_ended_.insert(being_ended_.end(), taken.begin(), taken.end());
    lock.unlock();
    const auto done = gsl::finally([&] {
      const std::lock_guard relock(mutex_);
      --ending_;
      for (const auto& entry : taken) being_ended_.erase(std::ranges::find(being_ended_, entry));
      ended_.notify_all();
    });
    for (const auto& entry : taken) {
      entry->MarkEnded(why);
      entry->service.Uninit();
    }
  }

  // Held while a worker waits for the main thread, which never takes it. Taken before `mutex_`.
  std::mutex create_mutex_;
  mutable std::mutex mutex_;
  ConditionVariableAny ended_;
  std::map<Key, std::shared_ptr<Entry>> entries_;
  std::map<SessionID, std::shared_ptr<Entry>> routes_;
  // Of the batches that have yet to be answered. An id is held once for each time it is asked.
  std::vector<Reservation> reservations_;
  std::multiset<SessionID> reserved_ids_;
  // How many batches have been named.
  uint64_t batches_ = 0;
  // The calls of `endIf` under way. A callback of one may lead to another.
  int ending_ = 0;
  // The instances that those calls have taken out of `entries_` and not yet let go of.
  std::vector<std::shared_ptr<Entry>> being_ended_;
  bool closed_ = false;
};

}  // namespace orvane
