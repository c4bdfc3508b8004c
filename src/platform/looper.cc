#include "platform/looper.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "orvane/event_loop.h"

namespace orvane {
namespace {

using Lock = std::unique_lock<std::mutex>;

// One post: the handle whose callback it calls, or the task that it runs in place of the callback.
struct Post {
  std::shared_ptr<ml_async> async;
  uint64_t number = 0;
  std::function<void()> task;
  Post* next = nullptr;
};

// The posts of one queue, oldest first, each in a node of its own, so that posts can be taken out
// and kept without an allocation until the lock is given up: a task may own anything, and must
// never be destroyed under the lock that a post or a free takes.
class PostList {
 public:
  PostList() = default;
  PostList(const PostList&) = delete;
  PostList& operator=(const PostList&) = delete;
  ~PostList() {
    while (!empty()) pop_front();
  }

  bool empty() const { return head_ == nullptr; }
  const Post& front() const { return *head_; }

  void push_back(std::unique_ptr<Post> post) {
    Post* const last = post.release();
    *tail_ = last;
    tail_ = &last->next;
  }

  std::unique_ptr<Post> pop_front() {
    std::unique_ptr<Post> first(head_);
    head_ = first->next;
    if (head_ == nullptr) tail_ = &head_;
    first->next = nullptr;
    return first;
  }

  // Moves the posts that `picked` chooses to the end of `out`, keeping the order of both lists.
  template <typename Pred>
  void moveIf(Pred picked, PostList& out) {
    Post** link = &head_;
    while (*link != nullptr) {
      Post* const post = *link;
      if (picked(*post)) {
        *link = post->next;
        post->next = nullptr;
        out.push_back(std::unique_ptr<Post>(post));
      } else {
        link = &post->next;
      }
    }
    tail_ = link;
  }

 private:
  Post* head_ = nullptr;
  Post** tail_ = &head_;
};

// The posts that wait for one thread. Its mutex also guards the loops and handles that feed it.
struct PostQueue {
  std::mutex mutex;
  std::condition_variable changed;
  PostList posts;
  uint64_t next_number = 0;
  size_t running_callbacks = 0;
  // A delivered post's node, empty, for the next post to reuse: a thread that posts one at a time
  // and waits for its answer, as a caller of the main thread does, then allocates none.
  std::unique_ptr<Post> spare;

  std::unique_ptr<Post> newPost() { return spare ? std::move(spare) : std::make_unique<Post>(); }
};

// Empties a delivered post when the callback returns or throws, so that what it holds is destroyed
// before the lock is taken again.
class EmptiedOnExit {
 public:
  explicit EmptiedOnExit(Post& post) : post_(post) {}
  EmptiedOnExit(const EmptiedOnExit&) = delete;
  EmptiedOnExit& operator=(const EmptiedOnExit&) = delete;
  ~EmptiedOnExit() {
    post_.task = nullptr;
    post_.async.reset();
  }

 private:
  Post& post_;
};

}  // namespace

// Loops and handles own themselves until they are freed. A post, a callback under way or a fiber's
// thread keeps them readable beyond that.
struct ml_loop {
  uint32_t flags = 0;
  std::shared_ptr<PostQueue> queue;
  std::shared_ptr<ml_loop> self;
  bool stop_requested = false;
  std::thread fiber;
};

struct ml_async {
  std::shared_ptr<ml_loop> loop;
  ml_async_callback callback = nullptr;
  std::shared_ptr<ml_async> self;
  std::atomic<void*> data = nullptr;
  size_t queued_posts = 0;
};

namespace {

thread_local ml_loop* current_loop = nullptr;

const std::shared_ptr<PostQueue>& QueueOfThisThread() {
  thread_local const auto queue = std::make_shared<PostQueue>();
  return queue;
}

// The time in which a callback runs: the lock is given up, and the loop is the current one.
class CallbackScope {
 public:
  CallbackScope(ml_loop& loop, Lock& lock)
      : queue_(*loop.queue), lock_(lock), outer_loop_(std::exchange(current_loop, &loop)) {
    ++queue_.running_callbacks;
    lock_.unlock();
  }

  ~CallbackScope() {
    current_loop = outer_loop_;
    lock_.lock();
    --queue_.running_callbacks;
    queue_.changed.notify_all();
  }

 private:
  PostQueue& queue_;
  Lock& lock_;
  ml_loop* const outer_loop_;
};

void DeliverNextPost(PostQueue& queue, Lock& lock) {
  std::unique_ptr<Post> post = queue.posts.pop_front();
  ml_async& async = *post->async;
  --async.queued_posts;
  {
    const CallbackScope scope(*async.loop, lock);
    // Until it is emptied, the post keeps the handle readable.
    const EmptiedOnExit emptied(*post);
    if (!post->task) {
      async.callback(&async);
    } else {
      try {
        post->task();
        // NOLINTNEXTLINE(bugprone-empty-catch): a task has nobody to report to, as posting says
      } catch (...) {
      }
    }
  }
  if (!queue.spare) queue.spare = std::move(post);
}

void Serve(ml_loop& loop) {
  const std::shared_ptr<PostQueue> queue = loop.queue;
  Lock lock(queue->mutex);
  const std::shared_ptr<ml_loop> keep_alive = loop.self;
  while (true) {
    queue->changed.wait(lock, [&] { return loop.stop_requested || !queue->posts.empty(); });
    if (std::exchange(loop.stop_requested, false)) return;
    DeliverNextPost(*queue, lock);
  }
}

// Nobody is there to catch what a callback throws, and the posts behind it still have to run.
void ServeFiber(const std::shared_ptr<ml_loop>& fiber) {
  while (true) {
    try {
      return Serve(*fiber);
    } catch (const std::exception& e) {
      std::cerr << "orvane: exception in a fiber: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "orvane: unknown exception in a fiber\n";
    }
  }
}

}  // namespace

ml_loop* ml_loop_create(uint32_t flags) {
  auto loop = std::make_shared<ml_loop>();
  loop->flags = flags;
  loop->queue = flags & ML_LOOP_HOST ? QueueOfThisThread() : std::make_shared<PostQueue>();
  loop->self = loop;
  return loop.get();
}

void ml_loop_run(ml_loop* loop) { Serve(*loop); }

void ml_loop_stop(ml_loop* loop, int /*exit_code*/) {
  std::lock_guard lock(loop->queue->mutex);
  loop->stop_requested = true;
  loop->queue->changed.notify_all();
}

void ml_loop_release(ml_loop* loop) {
  if (loop == nullptr) return;
  std::shared_ptr<ml_loop> owner;
  // Destroyed once the lock is given up, and before `owner`.
  PostList dropped;
  {
    PostQueue& queue = *loop->queue;
    std::lock_guard lock(queue.mutex);
    owner = std::move(loop->self);
    loop->stop_requested = true;
    queue.posts.moveIf(
        [&](const Post& post) {
          if (post.async->loop != owner) return false;
          --post.async->queued_posts;
          return true;
        },
        dropped);
    queue.changed.notify_all();
  }
  if (loop->fiber.get_id() == std::this_thread::get_id()) loop->fiber.detach();
  if (loop->fiber.joinable()) loop->fiber.join();
}

ml_loop* ml_loop_current() { return current_loop; }

uint32_t ml_loop_get_flag(const ml_loop* loop) { return loop->flags; }

ml_loop* ml_fiber_create(uint32_t flags) {
  std::unique_ptr<ml_loop, decltype(&ml_loop_release)> fiber(
      ml_loop_create((flags | ML_LOOP_FIBER) & ~ML_LOOP_HOST), ml_loop_release);
  fiber->fiber = std::thread(ServeFiber, fiber->self);
  return fiber.release();
}

bool ml_fiber_wait(ml_loop* fiber, uint32_t timeout_ms) {
  PostQueue& queue = *fiber->queue;
  const auto idle = [&] { return queue.posts.empty() && queue.running_callbacks == 0; };
  Lock lock(queue.mutex);
  if (timeout_ms == ML_WAIT_FOREVER) queue.changed.wait(lock, idle);
  return queue.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), idle);
}

ml_async* ml_async_create(ml_loop* loop, ml_async_callback callback) {
  auto async = std::make_shared<ml_async>();
  async->callback = callback;
  std::lock_guard lock(loop->queue->mutex);
  async->loop = loop->self;
  if (!async->loop) return nullptr;
  async->self = async;
  return async.get();
}

void ml_async_set_data(ml_async* async, void* data) { async->data = data; }

void* ml_async_get_data(ml_async* async) { return async->data; }

namespace {

// A post that is refused leaves the task with the caller, who destroys it after the lock is given
// up.
void Enqueue(ml_async* async, std::function<void()>&& task) {
  // The callback may free the handle and the loop before this call has returned.
  const std::shared_ptr<PostQueue> queue = async->loop->queue;
  {
    const std::lock_guard lock(queue->mutex);
    if (!async->self || !async->loop->self) return;
    std::unique_ptr<Post> post = queue->newPost();
    post->task = std::move(task);
    post->async = async->self;
    post->number = queue->next_number++;
    ++async->queued_posts;
    queue->posts.push_back(std::move(post));
  }
  // Outside the lock, so that the woken thread does not block at once on the mutex. `queue` keeps
  // the queue alive.
  queue->changed.notify_all();
}

}  // namespace

void ml_async_post(ml_async* async) { Enqueue(async, {}); }

void ml_async_post_task(ml_async* async, std::function<void()> task) {
  if (task) Enqueue(async, std::move(task));
}

void ml_async_free(ml_async* async) {
  if (async == nullptr) return;
  std::shared_ptr<ml_async> owner;
  // Destroyed once the lock is given up, and before `owner`.
  PostList dropped;
  PostQueue& queue = *async->loop->queue;
  const std::lock_guard lock(queue.mutex);
  owner = std::move(async->self);
  async->data = nullptr;
  if (async->queued_posts == 0) return;
  queue.posts.moveIf([&](const Post& post) { return post.async == owner; }, dropped);
  async->queued_posts = 0;
  queue.changed.notify_all();
}

size_t PumpEvents() {
  PostQueue& queue = *QueueOfThisThread();
  Lock lock(queue.mutex);
  const uint64_t end = queue.next_number;
  size_t delivered = 0;
  for (; !queue.posts.empty() && queue.posts.front().number < end; ++delivered) {
    DeliverNextPost(queue, lock);
  }
  return delivered;
}

bool WaitForEvents(std::chrono::milliseconds timeout) {
  // Anything longer could overflow the deadline.
  constexpr std::chrono::milliseconds kLongestWait = std::chrono::years(100);
  PostQueue& queue = *QueueOfThisThread();
  Lock lock(queue.mutex);
  return queue.changed.wait_for(lock, std::min(timeout, kLongestWait),
                                [&] { return !queue.posts.empty(); });
}

}  // namespace orvane
