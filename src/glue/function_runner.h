#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "platform/looper.h"

namespace WxJqHvCryptoNS {

// Carries closures onto one loop, which runs them one at a time in the order of posting.
class WxHvThreadFunctionRunner {
 public:
  // Takes the loop over. By default it is that of the calling thread, which the host pumps.
  explicit WxHvThreadFunctionRunner(
      orvane::ml_loop* loop = orvane::ml_loop_create(orvane::ML_LOOP_HOST));
  WxHvThreadFunctionRunner(const WxHvThreadFunctionRunner&) = delete;
  WxHvThreadFunctionRunner& operator=(const WxHvThreadFunctionRunner&) = delete;
  ~WxHvThreadFunctionRunner() { Stop(); }

  // From any thread. After Stop it drops the function and returns false.
  bool PostFunction(std::function<void()> function);

  // A fiber first finishes what was posted; on a host loop that never runs. For a host loop, call
  // it on the loop's thread, from inside a posted function if need be.
  void Stop();

 private:
  static void runNext(orvane::ml_async* async);

  std::mutex mutex_;
  orvane::ml_loop* loop_;  // Null once stopped.
  orvane::ml_async* const async_;
  std::deque<std::function<void()>> pending_;
};

}  // namespace WxJqHvCryptoNS
