// The part that all test hosts share. An app for one kind of entry object adds its own callbacks:
//
//   class ServiceApp : public TestApp<IWexaAppService> {
//     using TestApp::TestApp;
//     void OnRotatePUK(const std::string& id, const Status& result) override {
//       answers.Put(id, result);
//     }
//   };
//
//   Machine laptop;
//   ServiceApp app(laptop, &key_server);
//   app.web.Connect(*service);
//   service->Init(&app, &laptop.secrets, &laptop.dedicated_secrets);
//   ...
//   Status rotated = app.answers.Ask([&](const std::string& id) { service->RotatePUK(id); });
//
// With ORVANE_TEST_LOG=1 in the environment, log lines and errors also go to standard error.

#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/main_thread_runners.h"
#include "orvane/app.h"
#include "testing/host/machine.h"
#include "testing/host/recorder.h"
#include "testing/host/web_link.h"

namespace orvane::test {

struct LogLine {
  std::string text;
  LogLevel level;
};

// The arguments of OnInitUserPersistentAuthEx.
struct SignInResult {
  UserID uid;
  std::string hardware_id;
  std::string access_token;
  std::string server_address;
  bool ok;
  std::string message;
};

// What a test host has been told, and what it stands on.
class AppState {
 public:
  // Construct it on the main thread. `machine` and `handler` must outlive it.
  explicit AppState(Machine& machine, WebHandler* handler = nullptr,
                    WebLink::Delivery delivery = WebLink::Delivery::kMainThread)
      : machine(machine), web(handler, delivery) {}

  // Whether a line so far contains `text`; AwaitLog pumps until one does.
  bool HasLogged(std::string_view text) const;
  void AwaitLog(std::string_view text) const;

  Machine& machine;
  Answers answers;
  Recorder<SignInResult> sign_ins{"the outcome of a sign-in"};
  Recorder<ErrorDesc> errors{"an error report"};
  Recorder<LogLine> log{"a log line"};
  WebLink web;
  // OnOrvaneLog then throws for every line, as its default body does.
  bool log_refuses = false;
  // Called first in OnOrvaneError and OnInitUserPersistentAuthEx, for a host that ends the entry
  // object from inside a callback.
  std::function<void()> on_callback;

 protected:
  void recordError(const ErrorDesc& error);
  void recordLine(const std::string& line, LogLevel level);
  void post(const std::function<void()>& fn) { runner_.RunOnMainThread(fn); }

 private:
  void echo(const std::string& line) const;

  LooperMainThreadRunner runner_;
};

template <typename Interface = IAppCommon>
class TestApp : public virtual Interface, public AppState {
 public:
  using AppState::AppState;

  void WebServiceRequest(const std::string& request) override { web.WebServiceRequest(request); }
  std::string GetConfigStr(const WexaAppConfigStrTyp&) override {
    return machine.names_data_folder ? machine.data_dir.path().string() : std::string();
  }
  void OnOrvaneError(const ErrorDesc& error) override {
    if (on_callback) on_callback();
    recordError(error);
  }
  void OnOrvaneLog(const std::string& line, const LogLevel& level) override {
    recordLine(line, level);
  }
  void RunOnMainThread(const std::function<void()>& fn) override { post(fn); }
  void OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                  const std::string& access_token,
                                  const std::string& server_address, bool ok,
                                  const std::string& message) override {
    if (on_callback) on_callback();
    sign_ins.Add({uid, hardware_id, access_token, server_address, ok, message});
  }
};

}  // namespace orvane::test
