/*
 * Runs an application in a forked child that counts its steps and kills itself at the chosen one.
 * The child's web requests travel over a socket pair to the parent, whose key server answers them
 * and so keeps its state after the kill. An empty text ends the requests; the contents of both
 * secret stores follow, since changes to the child's memory would otherwise die with it. The
 * parent reads all this first and then collects the exit status.
 */
#include "testing/faults/doomed_process.h"

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/base64.h"
#include "core/logging.h"
#include "core/proto_util.h"
#include "testing/runtime/waiting.h"

namespace orvane::test {
namespace {

namespace ws = orvane_web_service;

// One end of the line between the two processes. It carries whole texts.
class Line {
 public:
  explicit Line(int socket) : socket_(socket) {}
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line() { close(socket_); }

  // A frame is the length in eight big-endian bytes, then the text: "abc" takes 11 bytes.
  // MSG_NOSIGNAL turns a closed line into an error here instead of a SIGPIPE.
  void Send(ByteView text) const {
    const Bytes frame = Concat({ToBigEndian<uint64_t>(text.size()), text});
    if (send(socket_, frame.data(), frame.size(), MSG_NOSIGNAL) != std::ssize(frame)) {
      throw std::runtime_error("the other process has gone");
    }
  }

  std::string Receive() const { return read(FromBigEndian<uint64_t>(read(sizeof(uint64_t)))); }

  // Keys and values alternate until an empty key, so a value may be empty but a key may not.
  void SendEntries(const StoreEntries& store) const {
    for (const auto& [key, value] : store.entries()) {
      Send(key);
      Send(value);
    }
    Send("");
  }

  void ReceiveEntries(StoreEntries& store) const {
    StoreEntries::Map entries;
    for (std::string key; !(key = Receive()).empty();) entries[key] = ToBytes(Receive());
    store.set_entries(std::move(entries));
  }

 private:
  std::string read(size_t size) const {
    std::string text(size, '\0');
    // MSG_WAITALL waits for the whole text, so a short count means that the line was closed or
    // failed.
    if (size > 0 && recv(socket_, text.data(), size, MSG_WAITALL) != std::ssize(text)) {
      throw std::runtime_error("the other process has gone");
    }
    return text;
  }

  const int socket_;
};

// The child's side. It sends web requests, then an empty text and what its stores hold.
class Child {
 public:
  Child(const Line& line, int fatal_step, Machine& machine)
      : line_(line), machine_(machine), steps_left_(fatal_step) {
    instance_ = this;
  }

  [[noreturn]] void Run(KeyServer& server, const std::function<void()>& application) {
    // SIGALRM ends a child that hangs, and the closed line then makes the parent throw.
    alarm(2 * kWaitLimit.count());
    // The fork copied the key server too. Requests answered by that copy would leave the parent's
    // server unchanged, so they are sent across instead.
    server.AddSite(server.ApiPrefix(), [this](const auto& request) { return fetch(request); });
    machine_.secrets.before_call = machine_.dedicated_secrets.before_call = [this] { step(); };
    // Which of the three ways to write is in use depends on how SQLite was built.
    stepBefore<0, ssize_t, int, const void*, size_t>("write");
    stepBefore<1, ssize_t, int, const void*, size_t, off_t>("pwrite");
    stepBefore<2, ssize_t, int, const void*, size_t, off64_t>("pwrite64");
    // With a rollback journal, SQLite can commit by deleting the journal or cutting it to nothing,
    // so these calls count as well.
    stepBefore<3, int, int, off_t>("ftruncate");
    stepBefore<4, int, const char*>("unlink");
    try {
      application();
    } catch (const std::exception& error) {
      StdErrLogger::WriteLine(error.what());
      // Nothing is handed over, so the parent's Receive throws. _exit also skips the exit handlers
      // that the fork copied from the parent.
      _exit(EXIT_FAILURE);
    }
    const std::lock_guard lock(mutex_);
    handOverStores();
    _exit(EXIT_SUCCESS);
  }

 private:
  // `kSlot` gives each system call variables of its own.
  template <int kSlot, typename Result, typename... Args>
  static void stepBefore(const char* system_call) {
    using Call = Result (*)(Args...);
    sqlite3_vfs* const vfs = sqlite3_vfs_find(nullptr);
    // One per instantiation. Where off_t and off64_t are the same type, "pwrite" and "pwrite64"
    // would share this variable but for `kSlot`.
    static const auto real = reinterpret_cast<Call>(vfs->xGetSystemCall(vfs, system_call));
    if (real == nullptr) return;
    // SQLite takes a plain function pointer, so the lambda captures nothing and finds the Child
    // through `instance_`. The step comes first: a fatal one leaves the call undone.
    const Call counted = [](Args... args) {
      instance_->step();
      return real(args...);
    };
    vfs->xSetSystemCall(vfs, system_call, reinterpret_cast<sqlite3_syscall_ptr>(counted));
  }

  // The fatal one keeps the lock, so no thread takes a step after the stores have been handed over.
  void step() {
    const std::lock_guard lock(mutex_);
    // With a `fatal_step` of 3 the count goes 2, 1, 0, and the third step is fatal.
    if (--steps_left_ > 0) return;
    // This reads the stores through entries(), which does not run `before_call`; otherwise it
    // would come back to step() and wait for its own lock.
    handOverStores();
    raise(SIGKILL);
  }

  // Death at the first step means the server never saw the request; at the second, that it acted
  // but the application never learned of it.
  HttpAnswer fetch(const HttpRequest& request) {
    step();
    const ws::HTTPResponse response = askParent(request);
    step();
    return {.status = response.status_code(),
            .body = response.body(),
            .headers = {response.headers().begin(), response.headers().end()},
            .transport_error = response.error()};
  }

  ws::HTTPResponse askParent(const HttpRequest& http) {
    ws::Request request;
    *request.mutable_http_request() = http;
    // Held from request to answer, so that threads cannot take each other's answers and the
    // closing empty text cannot fall in between.
    const std::lock_guard lock(mutex_);
    line_.Send(base64::encode_standard(request.SerializeAsString()));
    return ParseProtoOrThrow<ws::Response>(base64::decode_standard_strict(line_.Receive()))
        .http_response();
  }

  void handOverStores() const {
    line_.Send("");
    line_.SendEntries(machine_.secrets);
    line_.SendEntries(machine_.dedicated_secrets);
  }

  static inline Child* instance_ = nullptr;

  const Line& line_;
  Machine& machine_;
  std::mutex mutex_;
  int steps_left_;
};

void Serve(const Line& child, KeyServer& server, Machine& machine) {
  for (std::string request; !(request = child.Receive()).empty();) {
    child.Send(server.HandleWebRequest(request).value());
  }
  child.ReceiveEntries(machine.secrets);
  child.ReceiveEntries(machine.dedicated_secrets);
}

}  // namespace

bool KillAtStep(int fatal_step, KeyServer& server, Machine& machine,
                const std::function<void()>& application) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) throw std::runtime_error("no sockets");
  const Line to_child(sockets[0]);
  std::optional<Line> to_parent(sockets[1]);

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("no child process");
  // Run does not return, so only the parent goes on from here.
  if (child == 0) Child(*to_parent, fatal_step, machine).Run(server, application);
  // While the parent held this end open too, it would wait forever on a child that had died.
  to_parent.reset();

  // Comes before waitpid, because the child cannot end while it waits for an answer.
  Serve(to_child, server, machine);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace orvane::test
