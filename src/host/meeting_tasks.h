// The tasks through which a meeting reaches its IWexaMeetingApp. Every constructor starts with that
// host, the meeting and the local participant.
//
// Payloads on the board and in meeting values start with a version byte. These tasks add it to what
// they write and take it off what they read, so their callers deal in bare payloads.

#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/callback_task.h"
#include "host/sync_task.h"
#include "orvane/meeting_app.h"
#include "platform/bytes.h"

namespace orvane {

class MeetingTask : public Task {
 public:
  MeetingTask(IWexaMeetingApp* app, MeetingDesc desc, MeetingParticipant me)
      : app_(app), desc_(std::move(desc)), me_(std::move(me)) {}

  std::string Name() const override { return "MeetingTask"; }
  const MeetingTask* AsMeetingTask() const final { return this; }

  // Whether the Manager skips it once the meeting has been left.
  virtual bool ShouldNoopAfterMeetingShutdown() const { return true; }

  const MeetingDesc& GetMeetingDesc() const { return desc_; }
  const MeetingParticipant& GetMeetingParticipant() const { return me_; }

 protected:
  IWexaMeetingApp& app() const { return *app_; }

 private:
  IWexaMeetingApp* const app_;
  const MeetingDesc desc_;
  const MeetingParticipant me_;
};

// CallbackTask for a meeting's host.
template <TaskName kName, auto kCallback>
class MeetingCallbackTask;

template <TaskName kName, typename App, typename... Params, void (App::*kCallback)(Params...)>
class MeetingCallbackTask<kName, kCallback> : public NamedTask<kName, kNoTaskFlags, MeetingTask> {
 public:
  MeetingCallbackTask(IWexaMeetingApp* app, const MeetingDesc& desc, const MeetingParticipant& me,
                      std::remove_cvref_t<Params>... args)
      : NamedTask<kName, kNoTaskFlags, MeetingTask>(app, desc, me), args_(std::move(args)...) {}

  Task::FollowUps Run(const TaskInput&) override {
    App& app = this->app();
    std::apply([&app](const auto&... args) { (app.*kCallback)(args...); }, args_);
    return {};
  }

 protected:
  std::tuple<std::remove_cvref_t<Params>...> args_;
};

using OnIdentityAttestationPostResultTask =
    MeetingCallbackTask<"OnIdentityAttestationPostResultTask",
                        &IWexaMeetingApp::OnIdentityAttestationPostResultForMeeting>;
using OnLeaderSecurityCodeChangedTask =
    MeetingCallbackTask<"OnLeaderSecurityCodeChangedTask",
                        &IWexaMeetingApp::OnLeaderSecurityCodeChanged>;
using OnKeyRotationTask = MeetingCallbackTask<"OnKeyRotationTask", &IWexaMeetingApp::OnKeyRotation>;
using OnMeetingKeyReadyTask =
    MeetingCallbackTask<"OnMeetingKeyReadyTask", &IWexaMeetingApp::OnMeetingKeyReady>;
using OnMeetingLockChangedTask =
    MeetingCallbackTask<"OnMeetingLockChangedTask", &IWexaMeetingApp::OnMeetingLockChanged>;
using OnPQCProtectedChangedTask =
    MeetingCallbackTask<"OnPQCProtectedChangedTask", &IWexaMeetingApp::OnPQCProtectedChanged>;
using OnMeetingAbortedTask =
    MeetingCallbackTask<"OnMeetingAbortedTask", &IWexaMeetingApp::OnMeetingAborted>;
using OnParticipantRejectedTask =
    MeetingCallbackTask<"OnParticipantRejectedTask", &IWexaMeetingApp::OnParticipantRejected>;
using OnParticipantInfoChangedTask =
    MeetingCallbackTask<"OnParticipantInfoChangedTask", &IWexaMeetingApp::OnParticipantInfoChanged>;
using DeleteMeetingValueTask =
    MeetingCallbackTask<"DeleteMeetingValueTask", &IWexaMeetingApp::DeleteMeetingValue>;

class PostPKPTask : public MeetingCallbackTask<"PostPKPTask", &IBulletinBoard::PostPKP> {
 public:
  PostPKPTask(IWexaMeetingApp* app, const MeetingDesc& desc, const MeetingParticipant& me,
              ByteView payload);
};

class PostISTTask : public MeetingCallbackTask<"PostISTTask", &IBulletinBoard::PostIST> {
 public:
  PostISTTask(IWexaMeetingApp* app, const MeetingDesc& desc, const MeetingParticipant& me,
              ByteView payload);
};

class PostToUserTask : public MeetingCallbackTask<"PostToUserTask", &IBulletinBoard::PostToUser> {
 public:
  PostToUserTask(IWexaMeetingApp* app, const MeetingDesc& desc, const MeetingParticipant& me,
                 const BulletinBoardItem& item, const MeetingParticipant& recipient);
};

// The message holds a meeting key, and is wiped with the task.
class SendMCMCryptoSessionMessageTask
    : public MeetingCallbackTask<"SendMCMCryptoSessionMessageTask",
                                 &IWexaMeetingApp::SendMCMCryptoSessionMessage> {
 public:
  SendMCMCryptoSessionMessageTask(IWexaMeetingApp* app, const MeetingDesc& desc,
                                  const MeetingParticipant& me, std::string message,
                                  uint64_t session)
      : MeetingCallbackTask(app, desc, me, session, std::move(message)) {}
  ~SendMCMCryptoSessionMessageTask() override { Wipe(std::get<std::string>(args_)); }
};

// An empty `old_value` makes the write unconditional.
class SetMeetingValueTask : public NamedTask<"SetMeetingValueTask", kNoTaskFlags, MeetingTask> {
 public:
  SetMeetingValueTask(IWexaMeetingApp* app, const MeetingDesc& desc, const MeetingParticipant& me,
                      std::string key, ByteView value, ByteView old_value = {});

  FollowUps Run(const TaskInput& input) override;

 private:
  const std::string key_;
  const Bytes value_;
  const Bytes old_value_;
};

// A question to a meeting's host. It is run even after the meeting has been left, to wake its
// waiter with WexaAppMeetingShutdownException.
class MeetingQuestion : public MeetingTask {
 public:
  using MeetingTask::MeetingTask;

  bool ShouldNoopAfterMeetingShutdown() const override { return false; }

 protected:
  void throwOnMeetingShutDown(const TaskInput& input) const;
};

// A copy without the version byte. Throws ProtoMessageVersionException unless that is the current.
BulletinBoardItem checkAndStripVersion(const BulletinBoardItem& item);

class GetFromBoardTask
    : public SyncTask<std::vector<BulletinBoardItem>,
                      NamedTask<"GetFromBoardTask", kNoTaskFlags, MeetingQuestion>> {
 public:
  GetFromBoardTask(IWexaMeetingApp* app, const MeetingDesc& desc, const MeetingParticipant& me,
                   const BulletinBoardFilter& filter);

  // Leaves out the items that are empty or of another version.
  static std::vector<BulletinBoardItem> RunSync(Manager& manager, const ContextPtr& ctx,
                                                IWexaMeetingApp* app, const MeetingDesc& desc,
                                                const MeetingParticipant& me,
                                                const BulletinBoardFilter& filter);

 private:
  std::vector<BulletinBoardItem> Answer(const TaskInput& input) override;

  std::optional<std::string> type_;
  std::optional<MeetingParticipant> from_;
};

class GetMeetingValuesTask
    : public SyncTask<std::vector<Bytes>,
                      NamedTask<"GetMeetingValuesTask", kAllowedInOneshot, MeetingQuestion>> {
 public:
  GetMeetingValuesTask(IWexaMeetingApp* app, const MeetingDesc& desc, const MeetingParticipant& me,
                       std::vector<std::string> keys)
      : SyncTask(app, desc, me), keys_(std::move(keys)) {}

  // One value per key, empty where there is none. A value of another version fails the whole read.
  static std::vector<Bytes> RunSync(Manager& manager, const ContextPtr& ctx, IWexaMeetingApp* app,
                                    const MeetingDesc& desc, const MeetingParticipant& me,
                                    const std::vector<std::string>& keys);
  static Bytes RunSync(Manager& manager, const ContextPtr& ctx, IWexaMeetingApp* app,
                       const MeetingDesc& desc, const MeetingParticipant& me,
                       const std::string& key);

  // Reads again and again until no value is empty, and throws when that takes longer than `limit`.
  // The main thread cannot wait, so there it reads once and may return empty values.
  static std::vector<Bytes> Poll(Manager& manager, const ContextPtr& ctx, IWexaMeetingApp* app,
                                 const MeetingDesc& desc, const MeetingParticipant& me,
                                 const std::vector<std::string>& keys,
                                 std::chrono::nanoseconds limit);
  static Bytes Poll(Manager& manager, const ContextPtr& ctx, IWexaMeetingApp* app,
                    const MeetingDesc& desc, const MeetingParticipant& me, const std::string& key,
                    std::chrono::nanoseconds limit);

 private:
  std::vector<Bytes> Answer(const TaskInput& input) override;

  const std::vector<std::string> keys_;
};

class GetParticipantRolesTask
    : public SyncTask<ParticipantRoles,
                      NamedTask<"GetParticipantRolesTask", kAllowedInOneshot, MeetingQuestion>> {
 public:
  GetParticipantRolesTask(IWexaMeetingApp* app, const MeetingDesc& desc,
                          const MeetingParticipant& me, MeetingParticipant other)
      : SyncTask(app, desc, me), other_(std::move(other)) {}

  static ParticipantRoles RunSync(Manager& manager, const ContextPtr& ctx, IWexaMeetingApp* app,
                                  const MeetingDesc& desc, const MeetingParticipant& me,
                                  const MeetingParticipant& other);

 private:
  ParticipantRoles Answer(const TaskInput& input) override;

  const MeetingParticipant other_;
};

// The tasks of the meeting entry object itself, which belong to no meeting.

using OnFetchIDPConfigurationTask =
    CallbackTask<"OnFetchIDPConfigurationTask", &IWexaApp::OnFetchIDPConfiguration>;

// Signs in again, from the main thread, with the options given.
class RetryInitUserPersistentAuthAsGuestTask
    : public NamedTask<"RetryInitUserPersistentAuthAsGuestTask"> {
 public:
  RetryInitUserPersistentAuthAsGuestTask(IOvCommonHandler* entry, const UserID& uid,
                                         const std::string& hardware_id,
                                         const std::string& access_token,
                                         const std::string& server_address,
                                         const InitUserPersistentAuthOptions& options)
      : sign_in_([=] {
          entry->InitUserPersistentAuth(uid, hardware_id, access_token, server_address, options);
        }) {}

  FollowUps Run(const TaskInput&) override {
    sign_in_();
    return {};
  }

 private:
  const std::function<void()> sign_in_;
};

}  // namespace orvane
