#include "meeting/orvane.h"

#include <ranges>
#include <utility>

#include "core/exceptions.h"
#include "crypto/sha256.h"
#include "host/app_logger.h"
#include "host/build_info.h"
#include "host/common_tasks.h"
#include "host/main_thread_runners.h"
#include "meeting/media/session_keys.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "platform/orvane_ctx.h"

namespace orvane {
namespace {

constexpr auto kSource = SourceApplication::OV_MEETING;

}  // namespace

Orvane::Orvane() : LabelingLogger(nullptr, "Orvane") {}

// A meeting that the host still holds must not go on running with this object as its finder.
Orvane::~Orvane() { Orvane::Uninit(); }

bool Orvane::Init(IWexaApp* app, ISecretStore* secret_store, IMemoryStore* memory_store) {
  return Init(app, secret_store, memory_store, std::make_shared<LooperMainThreadRunner>());
}

bool Orvane::Init(IWexaApp* app, ISecretStore* secret_store, IMemoryStore* memory_store,
                  std::shared_ptr<IMainThreadRunner> runner) {
  if (app == nullptr) {
    // There is no host to tell.
    StdErrLogger::WriteLine("orvane: Init: app is nullptr");
    return false;
  }
  if (secret_store == nullptr || memory_store == nullptr) {
    const char* missing = secret_store == nullptr ? "secret_store" : "memory_store";
    TellHost(app, StrCat("Init called with ", missing, "=nullptr"), LogLevel::kError);
    return false;
  }
  if (IsInited()) return true;

  const std::shared_ptr<MeetingRuntime> earlier = runtime();
  std::unique_lock lock(init_mutex_);
  // From the host's GetConfigStr or its log, say: the start under way would go on over the runtime
  // that this one made.
  if (init_under_way_) {
    lock.unlock();
    TellHost(app, "Init called from inside Init", LogLevel::kError);
    return false;
  }
  init_under_way_ = true;
  end_asked_during_init_ = false;
  const bool own_logger = !logger_;
  lock.unlock();
  const auto finish = [this] {
    const std::lock_guard finished(init_mutex_);
    init_under_way_ = false;
    return std::exchange(end_asked_during_init_, false);
  };
  try {
    start(app, std::make_shared<Manager>(std::move(runner), app, secret_store, memory_store));
  } catch (const std::exception& error) {
    finish();
    abandonStart(earlier, own_logger);
    TellHost(app, StrCat("Orvane: error inside Init(): ", error.what()), LogLevel::kError);
    return false;
  }
  if (!finish()) return true;
  // The host's Uninit from one of the callbacks of the start returned having ended nothing: the
  // run that it ended ends here.
  Uninit();
  return false;
}

void Orvane::start(IWexaApp* app, std::shared_ptr<Manager> manager) {
  std::unique_lock lock(init_mutex_);
  if (!logger_) logger_ = std::make_shared<DetachableLogger>(std::make_unique<WexaAppLogger>(app));
  runtime_ = std::make_shared<MeetingRuntime>(logger_, std::move(manager));
  web_service_response_ = runtime_->Connect(app);
  SetLogger(logger_.get());
  worker_ = CreateWorkerThread(logger_.get(), runtime_->manager.get(),
                               WorkerThreadPool::Priority::kDefault);
  lock.unlock();

  worker_->Start(mainThreadCtx(), "orvaneimpl_worker");
  data_dir_ = app->GetConfigStr(WexaAppConfigStrTyp::kDataDirectory);
  TellHost(app, g_BUILD_INFO, LogLevel::kVerbose);
  attachUsers();

  lock.lock();
  inited_ = true;
}

// A later Init may be given another host, and this one may be gone by then: nothing that a failed
// start has made keeps it. Users are attached last, and only an allocation can fail there.
void Orvane::abandonStart(std::shared_ptr<MeetingRuntime> earlier, bool own_logger) {
  if (worker_) std::exchange(worker_, nullptr)->Stop();
  std::unique_lock lock(init_mutex_);
  web_service_response_ = nullptr;
  const std::shared_ptr<MeetingRuntime> abandoned = std::exchange(runtime_, std::move(earlier));
  std::shared_ptr<DetachableLogger> logger = own_logger ? std::exchange(logger_, nullptr) : nullptr;
  lock.unlock();
  if (logger) {
    SetLogger(nullptr);
    logger->Detach();
  }
}

bool Orvane::IsInited() {
  const std::lock_guard lock(init_mutex_);
  return inited_;
}

// What it ends is taken before the host is first called: a callback may call Init, whose run
// replaces every member and lasts.
void Orvane::Uninit() {
  // Cleared first: the callbacks that are flushed below may call back in.
  std::unique_lock lock(init_mutex_);
  if (!inited_) {
    // For the Init under way, which ends what it has built once its start returns.
    if (init_under_way_) end_asked_during_init_ = true;
    return;
  }
  inited_ = false;
  // A host that shares the object may let go of it from any of the callbacks below.
  const std::shared_ptr<Orvane> keep_alive = weak_from_this().lock();
  const std::shared_ptr<DetachableLogger> logger = std::move(logger_);
  web_service_response_ = nullptr;
  EndingRun run{.runtime = runtime_, .worker = std::move(worker_)};
  lock.unlock();
  run.users = allUsers();

  const ContextPtr ctx = mainThreadCtx();
  const Status stopped = invokeWithErrorCapture("Uninit", [&] { stop(ctx, run); });
  if (stopped.IsError()) OV_LOG_ERROR(ctx, stopped.GetError().printf());
  lock.lock();
  // Unless an Init from one of the callbacks has given it the logger of its own run.
  const bool restarted = runtime_ != run.runtime;
  lock.unlock();
  if (!restarted) SetLogger(nullptr);
  logger->Detach();
}

void Orvane::stop(const ContextPtr& ctx, EndingRun& run) {
  leaveAllMeetings(ctx);
  std::exchange(run.worker, nullptr)->Stop();
  for (const auto& user : run.users) user->gctx()->Shutdown(ctx);
  run.runtime->manager->Shutdown(ctx);
}

void Orvane::leaveAllMeetings(const ContextPtr& ctx) {
  std::unique_lock lock(meetings_mutex_);
  const auto meetings = std::exchange(meetings_, {});
  lock.unlock();
  for (const auto& adapter : meetings) {
    try {
      adapter->GetMeeting()->Leave(ctx);
    } catch (const std::exception& error) {
      OV_LOG_ERROR(ctx, "leave error: ", error.what());
    }
  }
}

void Orvane::WebServiceResponse(const std::string& response) {
  std::unique_lock lock(init_mutex_);
  if (!inited_) return;
  const Curly::ResponseCallback respond = web_service_response_;
  lock.unlock();
  try {
    respond(response);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(Context::NewAnyThreadContext(kSource),
                 "Orvane: error handling WebServiceResponse: ", error.what());
  }
}

void Orvane::setLogger(std::unique_ptr<ILogger> logger) {
  const std::lock_guard lock(init_mutex_);
  if (logger_) OV_THROW(kGeneric, kNone, "too late to set logger_");
  logger_ = std::make_shared<DetachableLogger>(std::move(logger));
}

void Orvane::setCurly(const CurlyFactory& make_curly) {
  if (!IsInited()) OV_THROW(kGeneric, kNone, "must be init first");
  const auto current = runtime();
  current->transports.push_back(make_curly(current->logger.get()));
}

ErrorOrResult<std::shared_ptr<IMeeting>> Orvane::CreateMeeting(const UserID& uid,
                                                               const std::string&,
                                                               const MeetingDesc& desc,
                                                               IWexaMeetingApp* app) {
  if (!IsInited()) return ErrorDesc(ErrorCode::kGeneric, "not inited");
  const ContextPtr ctx = mainThreadCtx();
  auto created = invokeWithErrorCapture("CreateMeeting", [&]() -> std::shared_ptr<IMeeting> {
    const std::shared_ptr<MeetingUser> user = getUser(uid);
    if (app == nullptr) {
      ThrowClientException("CreateMeeting", ErrorCode::kGeneric, ExtCode::kNone, "app is nullptr");
    }
    auto adapter = std::make_shared<MeetingAdapter>(
        user, std::make_shared<Meeting>(user->gctx(), app, this, desc));
    const std::lock_guard lock(meetings_mutex_);
    return meetings_.emplace_back(std::move(adapter));
  });
  if (created.IsError()) reportErr(ctx, created.GetError());
  return created;
}

std::shared_ptr<Meeting> Orvane::GetMeeting(const UserID& uid, const std::string& meeting_id,
                                            MeetingType type) {
  const std::lock_guard lock(meetings_mutex_);
  std::shared_ptr<Meeting> oldest;
  for (const auto& adapter : meetings_ | std::views::reverse) {
    const std::shared_ptr<Meeting> meeting = adapter->GetMeeting();
    const MeetingDesc& desc = meeting->GetMeetingDesc();
    if (meeting->GetMeUserID() != uid || desc.meeting_id != meeting_id || desc.type != type) {
      continue;
    }
    if (meeting->IsJoined()) return meeting;
    oldest = meeting;
  }
  if (oldest) return oldest;
  OV_THROW(kMeetingNotFound, kNone, "meeting not found: id: ", meeting_id,
           " typ: ", meetingTypToStr(type));
}

std::shared_ptr<Meeting> Orvane::GetMeeting(const UserID& uid, const MeetingDesc& desc) {
  const std::lock_guard lock(meetings_mutex_);
  for (const auto& adapter : meetings_) {
    const std::shared_ptr<Meeting> meeting = adapter->GetMeeting();
    if (meeting->GetMeUserID() == uid && meeting->GetMeetingDesc() == desc) return meeting;
  }
  OV_THROW(kMeetingNotFound, kNone, "meeting not found: desc: ", desc.printf());
}

std::shared_ptr<MeetingRuntime> Orvane::runtime() const {
  const std::lock_guard lock(init_mutex_);
  return runtime_;
}

ContextPtr Orvane::mainThreadCtx() const {
  ContextPtr ctx = Context::NewMainThreadContext(kSource);
  if (!runtime()->manager->GetMainThreadRunner()->OnSameThread()) {
    OV_LOG_ERROR(ctx, "mainThreadCtx not called from actual main thread");
  }
  return ctx;
}

void Orvane::reportErr(const ContextPtr& ctx, const ErrorDesc& error) const noexcept {
  if (error.get_error_code() == ErrorCode::kMeetingNotFound) return;
  try {
    runtime()->manager->PushNewTask<OnOrvaneErrorTask>(ctx, error);
    OV_LOG_ERROR(ctx, error.printf());
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // After Uninit there is nobody to tell.
  }
}

bool Orvane::runWithReportErr(const ContextPtr& ctx, std::string_view operation,
                              const std::function<void()>& body) const {
  return runWithReportCallbackErr(ctx, operation, body, std::bind_front(&Orvane::reportErr, this));
}

std::shared_ptr<IOrvane> CreateOrvaneShared() { return std::make_shared<Orvane>(); }

IOrvane* CreateOrvane() { return new Orvane(); }

void DestroyOrvane(IOrvane* orvane) {
  const std::unique_ptr<IOrvane> owned(orvane);
  if (owned) owned->Uninit();
}

extern "C" IOrvane* CreateOrvaneC() { return CreateOrvane(); }

extern "C" void DestroyOrvaneC(IOrvane* orvane) { DestroyOrvane(orvane); }

std::pair<Bytes, uint32_t> DeriveEncryptionKey(const MeetingKey& meeting_key,
                                               const std::string& meeting_id,
                                               const std::string& meeting_uuid,
                                               const MeetingUserID& sender,
                                               uint32_t derivation_tag) {
  // The host keeps what it is handed. A copy kept here would outlive the meeting, which cannot tell
  // a pairwise key from any other.
  CachedDeriveEncryptionKey& keys = *CachedDeriveEncryptionKey::Get();
  const auto key =
      wContext::OrvaneCtx::Get().is_vdi()
          ? keys.Peek(meeting_key, meeting_id, meeting_uuid, ByteView(sender.id), derivation_tag)
                .key
          : keys.DoObfuscated(meeting_key, meeting_id, meeting_uuid, sender, derivation_tag);
  return {key.as_vector(), derivation_tag};
}

Bytes sha256(const Bytes& data) { return ToBytes(wexabox::sha256::sha256(data)); }

Bytes hmac_sha256(const Bytes& key, const Bytes& message) {
  return ToBytes(wexabox::sha256::hmac_sha256(key, message));
}

}  // namespace orvane
