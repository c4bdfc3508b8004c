#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/main_thread_runners.h"
#include "orvane/app.h"
#include "testing/host/web_handler.h"

namespace orvane::test {

// A host's network: carries each request to a WebHandler and the answer back, always in a later
// call, and misbehaves on demand. Thread-safe.
//
// Requests are picked by a part of their target, which is the URL or the domain looked up; the
// empty text picks all. Cancellations are passed on untouched.
class WebLink : public virtual IWebService {
 public:
  using Sink = std::function<void(const std::string&)>;

  enum class Delivery {
    kMainThread,     // While the constructing thread pumps, as in a real host.
    kOwnThread,      // Without pumping, for a test that itself blocks on a worker context.
    kInsideTheCall,  // Before WebServiceRequest returns, as a host with synchronous HTTP would.
  };

  enum class Fault {
    kFail,         // A transport error; the server sees nothing.
    kLoseAnswer,   // The server acts, and the library gets a transport error.
    kDrop,         // The server sees nothing, and no answer ever comes.
    kHoldRequest,  // The server sees it only at Release.
    kHoldAnswer,   // The server acts, and its answer waits for Release.
  };

  static constexpr int kAlways = std::numeric_limits<int>::max();

  // Without a handler every request fails.
  explicit WebLink(WebHandler* handler = nullptr, Delivery delivery = Delivery::kMainThread);
  ~WebLink() override;

  // Where answers go; until then they are lost. Once these return, the old sink is out of use.
  void Connect(Sink sink);
  void Connect(IWebServiceSink& sink);
  void Disconnect() { Connect(nullptr); }

  void WebServiceRequest(const std::string& request) override;

  // Both apply to the next `times` requests that match; the oldest matching rule wins.
  void Inject(Fault fault, std::string target = "", int times = 1);
  // Answers an HTTP request in the server's place.
  void InjectAnswer(int status, std::string body, std::string target = "", int times = 1);
  void ClearFaults();

  size_t held() const;
  // Whether `count` requests or answers are held before a limit of some seconds.
  bool WaitForHeld(size_t count) const;
  void Release();
  // Releases the request or answer held first alone, so that a test can order their ends.
  void ReleaseOldest();

  // How many such requests the library has sent.
  size_t CountRequests(std::string_view target = "") const;

 private:
  struct Rule {
    std::string target;
    int times;
    std::optional<Fault> fault;  // Empty for a canned answer.
    int status = 0;
    std::string body;
  };

  // Counts the request, and uses up the rule that applies to it.
  std::optional<Rule> admit(const std::optional<std::string>& target);
  void carry(const std::string& request, const std::optional<Rule>& rule);
  void misbehave(const std::string& request, Fault fault);
  std::optional<std::string> ask(const std::string& request) const;
  void deliver(const std::optional<std::string>& response);
  // A held request that the library cancels is dropped, as a host drops one not yet sent.
  void hold(std::string req_id, bool request_only, std::function<void()> step);
  void forget(const std::string& req_id);

  WebHandler* const handler_;

  std::recursive_mutex sink_mutex_;  // Held during a delivery; taken before mutex_.
  Sink sink_;

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  struct Held {
    std::string req_id;
    bool request_only;  // The server has not seen it.
    std::function<void()> step;
  };
  std::vector<Held> held_;
  mutable std::condition_variable held_changed_;
  std::vector<std::string> targets_;

  const Delivery delivery_;
  LooperMainThreadRunner runner_;
  std::thread thread_;
};

}  // namespace orvane::test
