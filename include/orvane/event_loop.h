// How the library gets time on the host's main thread.
//
// The thread that calls an entry object's Init is its main thread. Results and notices for that
// object wait in a queue that belongs to the thread, and the host runs them by calling PumpEvents
// on it. All entry objects of a thread share the queue.
//
//   while (running) {
//     orvane::WaitForEvents(std::chrono::milliseconds(100));
//     orvane::PumpEvents();
//   }

#pragma once

#include <chrono>
#include <cstddef>

namespace orvane {

// Runs, in the order of posting, what is waiting for the calling thread, and returns how many
// callbacks that was. What they post in turn waits for the next call. Never blocks. It may be
// called from inside a callback.
size_t PumpEvents();

// Blocks until something is waiting for the calling thread, or until `timeout` has passed. Returns
// whether something is waiting.
bool WaitForEvents(std::chrono::milliseconds timeout);

}  // namespace orvane
