#include "host/meeting_tasks.h"

#include <algorithm>

#include "core/condition_variable_any.h"
#include "core/exceptions.h"
#include "core/versioned_bytes.h"
#include "host/app_logger.h"
#include "host/shutdown_meetings.h"

namespace orvane {
namespace {

void LogToHost(const Manager& manager, const ContextPtr& ctx, const std::string& line,
               LogLevel level) {
  TellHost(manager.AppCommon(ctx), line, level);
}

}  // namespace

PostPKPTask::PostPKPTask(IWexaMeetingApp* app, const MeetingDesc& desc,
                         const MeetingParticipant& me, ByteView payload)
    : MeetingCallbackTask(app, desc, me, me, prependLatestVersion(payload)) {}

PostISTTask::PostISTTask(IWexaMeetingApp* app, const MeetingDesc& desc,
                         const MeetingParticipant& me, ByteView payload)
    : MeetingCallbackTask(app, desc, me, me, prependLatestVersion(payload)) {}

PostToUserTask::PostToUserTask(IWexaMeetingApp* app, const MeetingDesc& desc,
                               const MeetingParticipant& me, const BulletinBoardItem& item,
                               const MeetingParticipant& recipient)
    : MeetingCallbackTask(app, desc, me, {item.from, item.type, prependLatestVersion(item.data)},
                          recipient) {}

SetMeetingValueTask::SetMeetingValueTask(IWexaMeetingApp* app, const MeetingDesc& desc,
                                         const MeetingParticipant& me, std::string key,
                                         ByteView value, ByteView old_value)
    : NamedTask(app, desc, me),
      key_(std::move(key)),
      value_(prependLatestVersion(value)),
      old_value_(old_value.empty() ? Bytes() : prependLatestVersion(old_value)) {}

Task::FollowUps SetMeetingValueTask::Run(const TaskInput&) {
  if (old_value_.empty()) {
    app().SetMeetingValue(key_, value_);
  } else {
    app().SetMeetingValue(key_, value_, old_value_);
  }
  return {};
}

void MeetingQuestion::throwOnMeetingShutDown(const TaskInput& input) const {
  if (input.GetShutdownMeetings()->IsMeetingShutdown(GetMeetingDesc(), GetMeetingParticipant())) {
    throw WexaAppMeetingShutdownException(Name());
  }
}

BulletinBoardItem checkAndStripVersion(const BulletinBoardItem& item) {
  return {item.from, item.type, checkAndStripVersion(item.data)};
}

GetFromBoardTask::GetFromBoardTask(IWexaMeetingApp* app, const MeetingDesc& desc,
                                   const MeetingParticipant& me, const BulletinBoardFilter& filter)
    : SyncTask(app, desc, me) {
  if (filter.type) type_ = *filter.type;
  if (filter.from) from_ = *filter.from;
}

std::vector<BulletinBoardItem> GetFromBoardTask::RunSync(Manager& manager, const ContextPtr& ctx,
                                                         IWexaMeetingApp* app,
                                                         const MeetingDesc& desc,
                                                         const MeetingParticipant& me,
                                                         const BulletinBoardFilter& filter) {
  const std::vector<BulletinBoardItem> posted =
      Await(manager, ctx, std::make_shared<GetFromBoardTask>(app, desc, me, filter),
            {"GetFromBoard", ExtCode::kBoardTimeout});
  std::vector<BulletinBoardItem> items;
  for (const BulletinBoardItem& item : posted) {
    try {
      if (!item.data.empty()) items.push_back(checkAndStripVersion(item));
    } catch (const ProtoMessageVersionException& error) {
      LogToHost(manager, ctx,
                StrCat("Ignoring BB post from ", item.from.printf_short(),
                       " because of bad version: ", error.what()),
                LogLevel::kWarning);
    }
  }
  return items;
}

std::vector<BulletinBoardItem> GetFromBoardTask::Answer(const TaskInput& input) {
  throwOnMeetingShutDown(input);
  return app().GetFromBoard({type_ ? &*type_ : nullptr, from_ ? &*from_ : nullptr});
}

std::vector<Bytes> GetMeetingValuesTask::RunSync(Manager& manager, const ContextPtr& ctx,
                                                 IWexaMeetingApp* app, const MeetingDesc& desc,
                                                 const MeetingParticipant& me,
                                                 const std::vector<std::string>& keys) {
  return Await(manager, ctx, std::make_shared<GetMeetingValuesTask>(app, desc, me, keys),
               {"GetMeetingValuesTask"});
}

Bytes GetMeetingValuesTask::RunSync(Manager& manager, const ContextPtr& ctx, IWexaMeetingApp* app,
                                    const MeetingDesc& desc, const MeetingParticipant& me,
                                    const std::string& key) {
  return RunSync(manager, ctx, app, desc, me, std::vector{key}).front();
}

std::vector<Bytes> GetMeetingValuesTask::Poll(Manager& manager, const ContextPtr& ctx,
                                              IWexaMeetingApp* app, const MeetingDesc& desc,
                                              const MeetingParticipant& me,
                                              const std::vector<std::string>& keys,
                                              std::chrono::nanoseconds limit) {
  if (ctx->IsMainThread()) {
    LogToHost(
        manager, ctx,
        "PollForMeetingValues(): calling once instead of polling because we are on the main thread",
        LogLevel::kDebug);
    return RunSync(manager, ctx, app, desc, me, keys);
  }
  OV_REQUIRE_WORKER_THREAD(ctx);

  constexpr std::chrono::milliseconds kPollInterval(50);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::vector<Bytes> values = RunSync(manager, ctx, app, desc, me, keys);
    if (std::ranges::none_of(values, &Bytes::empty)) return values;
    SleepOrThrowOnCanceled(ctx, kPollInterval);
  } while (std::chrono::steady_clock::now() < deadline);
  OV_THROW_INTERNAL(kGeneric, kMeetingValuePollTimeout, "polling for meeting values timed out");
}

Bytes GetMeetingValuesTask::Poll(Manager& manager, const ContextPtr& ctx, IWexaMeetingApp* app,
                                 const MeetingDesc& desc, const MeetingParticipant& me,
                                 const std::string& key, std::chrono::nanoseconds limit) {
  return Poll(manager, ctx, app, desc, me, std::vector{key}, limit).front();
}

std::vector<Bytes> GetMeetingValuesTask::Answer(const TaskInput& input) {
  throwOnMeetingShutDown(input);
  std::vector<Bytes> values = app().GetMeetingValues(keys_);
  if (values.size() != keys_.size()) {
    OV_THROW_INTERNAL(kGeneric, kNone, "GetMeetingValues size mismatch: ", values.size(),
                      " != ", keys_.size());
  }
  for (Bytes& value : values) value = checkAndStripVersionAllowEmpty(value);
  return values;
}

ParticipantRoles GetParticipantRolesTask::RunSync(Manager& manager, const ContextPtr& ctx,
                                                  IWexaMeetingApp* app, const MeetingDesc& desc,
                                                  const MeetingParticipant& me,
                                                  const MeetingParticipant& other) {
  return Await(manager, ctx, std::make_shared<GetParticipantRolesTask>(app, desc, me, other),
               {"GetParticipantRolesTask"});
}

ParticipantRoles GetParticipantRolesTask::Answer(const TaskInput& input) {
  throwOnMeetingShutDown(input);
  return app().GetParticipantRoles(other_);
}

}  // namespace orvane
