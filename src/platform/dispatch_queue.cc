#include "platform/dispatch_queue.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane {
namespace {

constexpr std::chrono::seconds kIdleLifetime{5};
constexpr size_t kMaxThreadNameSize = 15;

// Both are hints: a refusal changes nothing that a job relies on.
void SetUpThisThread(const std::string& label, DispatchQueue::QualityOfService quality) {
  pthread_setname_np(pthread_self(), label.substr(0, kMaxThreadNameSize).c_str());
  if (quality == DispatchQueue::QualityOfService::kBackground) {
    const sched_param parameters{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
  }
}

}  // namespace

// Shared with the threads, so that a job may destroy the queue that runs it.
class DispatchQueue::State : public std::enable_shared_from_this<State> {
 public:
  State(std::string label, Kind kind, QualityOfService quality)
      : label_(std::move(label)), kind_(kind), quality_(quality) {}

  // Only a thread that destroyed its own queue is left, and that is the one that runs this.
  ~State() {
    if (last_retired_.joinable()) last_retired_.detach();
  }

  void Enqueue(std::function<void()> job) {
    const std::lock_guard lock(mutex_);
    if (needsAnotherThreadLocked()) startThreadLocked();
    jobs_.push_back(std::move(job));
  }

  // Outside the lock, so that the thread it wakes does not block at once on the mutex. A thread
  // that is awake meanwhile takes the job anyway.
  void Wake() { work_available_.notify_one(); }

  void Drain() {
    Lock lock(mutex_);
    const size_t own_thread = threads_.count(std::this_thread::get_id());
    // On a serial queue nobody else could run them.
    while (own_thread != 0 && !jobs_.empty()) runNextJob(lock);

    ++drains_;
    work_available_.notify_all();
    thread_retired_.wait(lock, [&] { return threads_.size() == own_thread; });
    // The own thread, too, is to end as soon as it can.
    if (own_thread == 0) --drains_;
    joinOutsideLock(std::move(last_retired_), lock);
  }

 private:
  using Lock = std::unique_lock<std::mutex>;

  bool needsAnotherThreadLocked() const {
    return kind_ == Kind::kSerial ? threads_.empty() : free_threads_ <= jobs_.size();
  }

  void startThreadLocked() {
    try {
      std::thread thread([self = shared_from_this()] { self->work(); });
      const std::thread::id id = thread.get_id();
      threads_.emplace(id, std::move(thread));
      ++free_threads_;
    } catch (const std::system_error&) {
      // A busy thread will come to the job in the end.
      if (threads_.empty()) throw;
    }
  }

  void work() {
    SetUpThisThread(label_, quality_);
    Lock lock(mutex_);
    while (true) {
      work_available_.wait_for(lock, kIdleLifetime, [&] { return !jobs_.empty() || drains_ > 0; });
      --free_threads_;
      if (jobs_.empty()) return retire(lock);
      runNextJob(lock);
      ++free_threads_;
    }
  }

  void runNextJob(Lock& lock) {
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }

  // Each thread that ends joins the one that ended before it, so only the last is left to Drain.
  void retire(Lock& lock) {
    std::thread self = std::move(threads_.extract(std::this_thread::get_id()).mapped());
    thread_retired_.notify_all();
    joinOutsideLock(std::exchange(last_retired_, std::move(self)), lock);
  }

  static void joinOutsideLock(std::thread thread, Lock& lock) {
    lock.unlock();
    if (thread.joinable()) thread.join();
  }

  const std::string label_;
  const Kind kind_;
  const QualityOfService quality_;

  std::mutex mutex_;
  std::condition_variable work_available_;
  std::condition_variable thread_retired_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  // Those of threads_ that are not in a job.
  size_t free_threads_ = 0;
  // While there is one, threads end as soon as they find no job.
  size_t drains_ = 0;
  std::thread last_retired_;
};

DispatchQueue::DispatchQueue(std::string label, Kind kind, QualityOfService quality)
    : state_(std::make_shared<State>(std::move(label), kind, quality)) {}

DispatchQueue::~DispatchQueue() { Drain(); }

// The job may end this queue before the wake-up: that holds the state.
void DispatchQueue::Async(std::function<void()> job) { AsyncWakingLater(std::move(job))(); }

DispatchQueue::Wakeup DispatchQueue::AsyncWakingLater(std::function<void()> job) {
  state_->Enqueue(std::move(job));
  return Wakeup(state_);
}

void DispatchQueue::Wakeup::operator()() const { state_->Wake(); }

void DispatchQueue::Drain() { state_->Drain(); }

}  // namespace orvane
