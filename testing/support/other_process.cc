/*
 * Runs a test's steps in a forked child, in lockstep with the test over two pipes. Each Run writes
 * one byte, which wakes the child for its next step; the child writes back 1 for success, or 0 if
 * the step returned false or threw. Destruction closes the request pipe, which ends the child's
 * wait for more.
 */
#include "testing/support/other_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace orvane::test {
namespace {

constexpr int kWaitMs = 10'000;

// poll gives 0 on a timeout, and read gives 0 once the writer has closed; both come out as false.
bool AwaitValue(int fd, char* value) {
  pollfd ready{.fd = fd, .events = POLLIN};
  return poll(&ready, 1, kWaitMs) == 1 && read(fd, value, 1) == 1;
}

void Send(int fd, char value) { (void)!write(fd, &value, 1); }

}  // namespace

bool Await(int fd) {
  char c = 0;
  return AwaitValue(fd, &c);
}

void Signal(int fd) { Send(fd, 0); }

OtherProcess::OtherProcess(const std::vector<Step>& steps) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0) throw std::runtime_error("pipe");
  if (pipe(from_child) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    throw std::runtime_error("pipe");
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Had the child kept its copy of this write end, it would never see end of file when the test
    // closes the other copy.
    close(to_child[1]);
    close(from_child[0]);
    for (const Step& step : steps) {
      // _exit, here and below, skips the exit handlers and static destructors copied from the test
      // process.
      if (!Await(to_child[0])) _exit(1);
      bool done = false;
      try {
        done = step();
      } catch (...) {
        done = false;
      }
      Send(from_child[1], done ? 1 : 0);
    }
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  to_child_ = to_child[1];
  from_child_ = from_child[0];
  if (pid_ < 0) throw std::runtime_error("fork");
}

OtherProcess::~OtherProcess() {
  close(to_child_);
  // It ends once it sees that nobody will ask it for more; it is killed if it does not.
  char c = 0;
  pollfd gone{.fd = from_child_, .events = POLLIN};
  // Drops answers that no Run collected, until the child closes its end or stays silent for the
  // whole wait.
  while (poll(&gone, 1, kWaitMs) == 1 && read(from_child_, &c, 1) == 1) {
  }
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  close(from_child_);
}

bool OtherProcess::Run() {
  Signal(to_child_);
  char done = 0;
  return AwaitValue(from_child_, &done) && done == 1;
}

}  // namespace orvane::test
