/*
 * Sets up what the users of one Init share: the logger, the manager, the device secret cache and
 * the web service's callback. Attach then points a user's global context at the manager and logger
 * of such a runtime.
 */
#include "meeting/meeting_runtime.h"

#include <mutex>
#include <utility>

#include "core/clock.h"

namespace orvane {

MeetingRuntime::MeetingRuntime(std::shared_ptr<DetachableLogger> logger,
                               std::shared_ptr<Manager> manager)
    : logger(std::move(logger)),
      manager(std::move(manager)),
      device_secret_cache(this->manager.get()) {}

Curly::ResponseCallback MeetingRuntime::Connect(IWebService* web_service) {
  const auto curly = std::make_shared<Curly>(g_systemClock, logger.get());
  transports.push_back(curly);
  return [logger = logger, curly, respond = curly->Init(web_service)](const std::string& text) {
    respond(text);
  };
}

void MeetingUser::Attach(std::shared_ptr<MeetingRuntime> to) {
  runtime = std::move(to);
  // The context gets raw pointers; the runtime stored just before keeps both objects alive.
  gctx()->setManager(runtime->manager.get());
  gctx()->SetLog(runtime->logger.get());
}

}  // namespace orvane
