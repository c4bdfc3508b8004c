// What every host and every entry object have in common.
//
// Threads. The thread that calls Init is the main thread. Call the library there and nowhere else:
// it does not look at which thread calls it, and takes every call for one made on the main thread.
// The work it sends to its own threads answers on the main thread, one callback at a time and in
// order, while the host pumps the event loop (orvane/event_loop.h). An answer that it gives at once
// comes before the call returns, on the calling thread: on any other thread, such an answer comes
// there. The few exceptions say so.
//
// Requests. An asynchronous operation takes a request id of the host's choosing and answers through
// one callback with that id and an ErrorOrResult. Before sign-in has completed the answer is error
// 1011, given at once, before the call returns. Before Init and after Uninit there is no answer.
//
// Lifetimes. The library borrows the host's objects until Uninit returns. The arguments of a
// callback last only as long as the call.
//
// Defaults. Override what your features need. A default body that throws raises std::runtime_error
// "<name> not implemented"; an exception from a callback comes back through OnOrvaneError.

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "orvane/errors.h"
#include "orvane/ids.h"
#include "orvane/logging.h"
#include "orvane/options.h"

// The default bodies use none of their parameters, whose names are documentation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace orvane {

enum class WexaAppConfigStrTyp : int32_t {
  kDataDirectory = 0,  // An existing folder for the encrypted database; empty keeps it in memory.
};

// The library opens no socket: the host carries its HTTP requests and DNS lookups.
class IWebService {
 public:
  virtual ~IWebService() = default;

  // `request` is the Base64 text of an orvane_web_service.Request (the schema is installed beside
  // these headers). Called on worker threads, except for a cancel_request: that comes on the thread
  // that gives the request up, which may be the main thread inside Uninit or inside a call such as
  // a meeting's Leave, and is owed no answer. Do the work elsewhere and answer through
  // WebServiceResponse of the entry object that asked, after this call has returned; never call
  // into the library from inside this call. An answer given inside it all the same is logged as an
  // error and taken once the call has returned. Return soon: Uninit waits for this call.
  virtual void WebServiceRequest(const std::string& request) {
    orvane_throw_unimplemented(__func__);
  }
};

// The base of every host application interface.
class IAppCommon : public virtual IWebService {
 public:
  // Asked once for each item, during Init.
  virtual std::string GetConfigStr(const WexaAppConfigStrTyp& item) {
    orvane_throw_unimplemented(__func__);
  }

  // A failure that belongs to no request.
  virtual void OnOrvaneError(const ErrorDesc& error) { orvane_throw_unimplemented(__func__); }

  // Called on any thread, also on several at once. Must not call into the library.
  virtual void OnOrvaneLog(const std::string& line, const LogLevel& level) {
    orvane_throw_unimplemented(__func__);
  }

  // Would run `fn` later on the main thread. The library does not call it: it reaches the main
  // thread through the event loop of orvane/event_loop.h.
  virtual void RunOnMainThread(const std::function<void()>& fn) {
    orvane_throw_unimplemented(__func__);
  }

  // Answers InitUserPersistentAuth, repeating its arguments. `message` tells why it failed.
  // Override this form; only an IWexaApp may override the short one below instead.
  virtual void OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                          const std::string& access_token,
                                          const std::string& server_address, bool ok,
                                          const std::string& message) {
    orvane_throw_unimplemented(__func__);
  }

  // The form without a message. The library never calls it itself; in an IWexaApp the default of
  // OnInitUserPersistentAuthEx forwards to it.
  virtual void OnInitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                                        const std::string& access_token,
                                        const std::string& server_address, bool ok) {
    OnInitUserPersistentAuthEx(uid, hardware_id, access_token, server_address, ok, "");
  }
};

// A channel between the host's processes. The library does not use it.
class IAppIPC {
 public:
  virtual ~IAppIPC() = default;

  virtual void SendIPCMessage(const std::string& message) { orvane_throw_unimplemented(__func__); }
  virtual bool IPCSupported() { orvane_throw_unimplemented(__func__); }
};

class IWebServiceSink {
 public:
  virtual ~IWebServiceSink() = default;

  // `response` is the Base64 text of an orvane_web_service.Response. An answer that nobody waits
  // for any more, or that arrives after Uninit, is ignored.
  virtual void WebServiceResponse(const std::string& response) {
    orvane_throw_unimplemented(__func__);
  }
};

// The base of every entry object.
class IOvCommonHandler : public IWebServiceSink {
 public:
  // Cancels all work and waits for it. Of the callbacks still queued only errors and logout notices
  // are sure to be delivered. The Service delivers them all: each request that it took has its
  // answer by the time its Uninit returns, code 3 if the request was cancelled.
  //
  // The callbacks that Uninit delivers may call back in. An Init of the Service from any of them,
  // its own or those of its mail, voicemail and escrow, starts a run that outlasts this Uninit;
  // the run that is ending is shut down all the same, and the services it handed out stay ended.
  // An Init of the mail, voicemail or escrow service whose own Uninit delivers the callback is
  // refused, with an error, and starts nothing: call it once that Uninit has returned. A callback
  // may also drop the host's last shared pointer to the object whose Uninit delivers it, or to the
  // Service: each lives, with what it borrows, until the call returns. So may a callback of the
  // Service's Init.
  //
  // The Service's Uninit from a callback of its own Init (GetConfigStr, or a log line) returns at
  // once, having ended nothing yet; the Init under way then admits nothing and, before it returns,
  // ends what it built as Uninit would, answers and all. From then on it uses neither the host's
  // app nor its stores, and is not initialised.
  virtual void Uninit() { orvane_throw_unimplemented(__func__); }

  // Signs a user in: loads or makes this device's key. `hardware_id` names the machine and
  // `access_token` is the user's bearer token for the key server at `server_address`. Answered by
  // IAppCommon::OnInitUserPersistentAuthEx.
  virtual void InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                                      const std::string& access_token,
                                      const std::string& server_address,
                                      const InitUserPersistentAuthOptions& options) {
    orvane_throw_unimplemented(__func__);
  }

  // Whether that user's sign-in has succeeded.
  virtual bool InitUserPersistentAuthComplete(const UserID& uid) {
    orvane_throw_unimplemented(__func__);
  }

  virtual void IncomingIPCMessage(const std::string& message) {}
};

}  // namespace orvane

#pragma GCC diagnostic pop
