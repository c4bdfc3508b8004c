#pragma once

#include <functional>

#include "testing/host/machine.h"
#include "testing/keyserver/key_server.h"

namespace orvane::test {

// Runs `application` in a child process, which gets SIGKILL when it comes to its `fatal_step`th
// step (from 1). A step is a call that changes a database file or its journal, a call of a secret
// store, the sending of a web request or the arrival of its answer.
//
// `server` serves the child from this process, and `machine` is left as the child left it. No other
// thread may be running. False if the application ended first; throws if it failed.
bool KillAtStep(int fatal_step, KeyServer& server, Machine& machine,
                const std::function<void()>& application);

}  // namespace orvane::test
