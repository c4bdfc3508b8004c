#include "host/task.h"

#include "core/exceptions.h"
#include "host/app_logger.h"
#include "orvane/app.h"

namespace orvane {

void Task::AfterRun() {
  if (on_handled_) on_handled_->set_value();
}

void Task::SetCtx(const ContextPtr& ctx) { ctx_ = ctx->CloneToMain(); }

ContextPtr Task::GetCtx() const { return ctx_; }

std::future<void> Task::SetupOnTaskHandled() { return on_handled_.emplace().get_future(); }

void Task::log_str(const std::string& text, const TaskInput& input, LogLevel level) const {
  TellHost(input.GetAppCommon(), ctx_ ? text + " trace=" + ctx_->LogTrace() : text, level);
}

void Task::log_task(const std::string& text, const TaskInput& input, const std::string& detail,
                    LogLevel level) const {
  log_str(text + ": " + detail, input, level);
}

void Task::throwUnexpectedSourceApp(std::string_view where) const {
  OV_THROW_INTERNAL(kGeneric, kNone, "unexpected source app context (", GetCtx()->GetSrcApp(),
                    ") in ", where);
}

}  // namespace orvane
