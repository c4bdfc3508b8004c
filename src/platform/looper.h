// Event loops: the way to have a callback run later, once, on a particular thread.

#pragma once

#include <cstdint>
#include <functional>

namespace orvane {

struct ml_loop;
struct ml_async;

using ml_async_callback = void (*)(ml_async* async);

// A loop with a queue of its own, served by whichever thread calls ml_loop_run.
inline constexpr uint32_t ML_LOOP_IO = 0x02;
// A loop that shares the queue of the thread that creates it, served by PumpEvents on that thread.
inline constexpr uint32_t ML_LOOP_HOST = 0x04;
// A loop that is served by a thread of its own. Either bit marks one.
inline constexpr uint32_t ML_LOOP_FIBER = 0x08;
inline constexpr uint32_t ML_LOOP_THREAD = 0x10;

inline constexpr uint32_t ML_WAIT_FOREVER = 0xFFFFFFFF;

// Without ML_LOOP_HOST the loop has a queue of its own.
ml_loop* ml_loop_create(uint32_t flags);

// Serves the loop on the calling thread until ml_loop_stop, which may come from any thread and also
// ahead of the run.
void ml_loop_run(ml_loop* loop);
void ml_loop_stop(ml_loop* loop, int exit_code);

// Frees the loop; null is ignored. A fiber's thread finishes the callback that it is in and runs no
// other. The loop's async handles stay valid until they are freed.
void ml_loop_release(ml_loop* loop);

// The loop whose callback the calling thread is in, or null. Only good for comparing.
ml_loop* ml_loop_current();

uint32_t ml_loop_get_flag(const ml_loop* loop);

// A loop with one thread of its own, which runs callbacks in the order of posting.
ml_loop* ml_fiber_create(uint32_t flags);

// Waits until the fiber has run all that was posted to it; false if the time runs out first. Must
// not be called from the fiber.
bool ml_fiber_wait(ml_loop* fiber, uint32_t timeout_ms);

// A handle that makes the loop call `callback` once for every ml_async_post. An exception from the
// callback reaches the caller of PumpEvents or ml_loop_run; on a fiber it is written to standard
// error. A handle that only carries tasks may have no callback.
ml_async* ml_async_create(ml_loop* loop, ml_async_callback callback);

// All of these may be called from any thread.
void ml_async_set_data(ml_async* async, void* data);
void* ml_async_get_data(ml_async* async);
void ml_async_post(ml_async* async);
// A post that runs `task` in place of the callback, in its turn among all the others. What
// the task throws is dropped. A task that never runs, as the handle is freed or the loop released
// first, is destroyed by the thread that frees or releases it, or here if the post is refused; an
// empty one is ignored.
void ml_async_post_task(ml_async* async, std::function<void()> task);

// Frees the handle, also from inside its own callback; null is ignored. Posts that have not been
// delivered never will be, and their tasks are destroyed before this returns. A callback that is
// under way on another thread is not waited for, but its handle stays readable until it returns,
// with null for its data.
void ml_async_free(ml_async* async);

}  // namespace orvane
