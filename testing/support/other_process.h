// A second process of a test, and the pipes between the two, with every wait on them bounded.

#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

namespace orvane::test {

// Waits up to ten seconds for a byte on `fd`; false on a timeout or once the writer is gone.
bool Await(int fd);
void Signal(int fd);

// Forks a process that runs `steps` one at a time, each when the test asks for it. It uses nothing
// that the test had open, such as a database connection, for it runs none of the test's threads
// and must not share a file lock: its first step makes what it needs. It ends when this object
// does, and is killed if it hangs. Only for tests that have started no thread of their own.
class OtherProcess {
 public:
  using Step = std::function<bool()>;

  explicit OtherProcess(const std::vector<Step>& steps);
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  ~OtherProcess();

  // Runs the next step there. False if it returned false, threw, or took over ten seconds.
  bool Run();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

}  // namespace orvane::test
