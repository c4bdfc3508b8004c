#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include "host/task.h"

namespace orvane {

// The task that makes one host callback. Its constructor takes the callback's arguments:
//
//   using OnRotatePUKTask = CallbackTask<"OnRotatePUKTask", &IWexaAppService::OnRotatePUK>;
//   manager->PushNewTask<OnRotatePUKTask>(ctx, request_id, result);
//
// To do more, such as logging or choosing between hosts, derive from it and override Run with the
// help of args() and CallOn(). Pick one of several overloads with a static_cast.
template <TaskName kName, auto kCallback, unsigned kFlags = kNoTaskFlags>
class CallbackTask;

template <TaskName kName, typename App, typename... Params, void (App::*kCallback)(Params...),
          unsigned kFlags>
class CallbackTask<kName, kCallback, kFlags> : public NamedTask<kName, kFlags> {
 public:
  using Args = std::tuple<std::remove_cvref_t<Params>...>;

  explicit CallbackTask(std::remove_cvref_t<Params>... args) : args_(std::move(args)...) {}

  Task::FollowUps Run(const TaskInput& input) override {
    CallOn(*input.Get<App>());
    return {};
  }

 protected:
  const Args& args() const { return args_; }

  void CallOn(App& app) const {
    std::apply([&app](const auto&... args) { (app.*kCallback)(args...); }, args_);
  }

 private:
  Args args_;
};

}  // namespace orvane
