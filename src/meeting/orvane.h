#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/logging.h"
#include "core/url.h"
#include "core/worker_thread_pool.h"
#include "meeting/meeting_finder.h"
#include "meeting/meeting_runtime.h"
#include "orvane/meeting.h"

namespace orvane {

class MeetingAdapter;

// The entry object for meetings: it signs users in and makes their meetings. For the main thread,
// except for WebServiceResponse, IsInited and GetMeeting.
//
// Lock order: gctxs_mutex_, then init_mutex_.
class Orvane : public IOrvane,
               public LabelingLogger,
               public IMeetingFinder,
               public std::enable_shared_from_this<Orvane> {
 public:
  using CurlyFactory = std::function<std::unique_ptr<ICurly>(ILogger*)>;

  Orvane();
  ~Orvane() override;

  // Start and end (orvane.cc). Init changes nothing while the object is initialised.
  bool Init(IWexaApp* app, ISecretStore* secret_store, IMemoryStore* memory_store) override;
  bool Init(IWexaApp* app, ISecretStore* secret_store, IMemoryStore* memory_store,
            std::shared_ptr<IMainThreadRunner> runner);
  bool IsInited() override;
  void Uninit() override;
  void WebServiceResponse(const std::string& response) override;

  // Before Init: replaces the host's log until Uninit.
  void setLogger(std::unique_ptr<ILogger> logger);
  // After Init: replaces the host's web service for the users who sign in from now on.
  void setCurly(const CurlyFactory& make_curly);

  // Meetings (orvane.cc). They stay listed until Uninit, a guest's until the guest is forgotten.
  ErrorOrResult<std::shared_ptr<IMeeting>> CreateMeeting(const UserID& uid,
                                                         const std::string& hardware_id,
                                                         const MeetingDesc& desc,
                                                         IWexaMeetingApp* app) override;
  std::shared_ptr<Meeting> GetMeeting(const UserID& uid, const std::string& meeting_id,
                                      MeetingType type) override;
  // The oldest, joined or not.
  std::shared_ptr<Meeting> GetMeeting(const UserID& uid, const MeetingDesc& desc);

  // Users (orvane_users.cc). After Uninit and Init they have to sign in again.
  void InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                              const std::string& access_token, const std::string& server_address,
                              const InitUserPersistentAuthOptions& options) override;
  bool InitUserPersistentAuthComplete(const UserID& uid) override;
  bool GetHasDeviceKeyInSecretStore(const UserID& uid, const std::string& hardware_id) override;
  void Logout(const UserID& uid, const std::string& hardware_id) override;
  void FetchIDPConfiguration(const UserID& uid, const std::string& idp_domain) override;

  // For before the user signs in. The clock is borrowed.
  void setOrvanedClient(const UserID& uid, const std::shared_ptr<IOrvanedClient>& client);
  void SetClock(const UserID& uid, IClock* clock);

  // These throw UnknownUserError. The pointers are good until the next Init.
  GlobalContext* getUserGCtx(const UserID& uid) { return getUser(uid)->gctx(); }
  DeviceKeyProvider* getUserDeviceKeyProvider(const UserID& uid) {
    return getUser(uid)->provider();
  }

 private:
  struct SignIn;

  void start(IWexaApp* app, std::shared_ptr<Manager> manager);
  // Undoes a start that has thrown. `own_logger`: the logger was made for the host of that Init.
  void abandonStart(std::shared_ptr<MeetingRuntime> earlier, bool own_logger);
  // What Uninit ends.
  struct EndingRun {
    std::shared_ptr<MeetingRuntime> runtime;
    std::unique_ptr<WorkerThreadPool> worker;
    std::vector<std::shared_ptr<MeetingUser>> users;
  };
  void stop(const ContextPtr& ctx, EndingRun& run);
  void leaveAllMeetings(const ContextPtr& ctx);
  // Null before the first Init.
  std::shared_ptr<MeetingRuntime> runtime() const;

  ContextPtr mainThreadCtx() const;
  void reportErr(const ContextPtr& ctx, const ErrorDesc& error) const noexcept;
  bool runWithReportErr(const ContextPtr& ctx, std::string_view operation,
                        const std::function<void()>& body) const;

  std::shared_ptr<MeetingUser> getUser(const UserID& uid);
  std::shared_ptr<MeetingUser> getOrAddUser(const UserID& uid);
  std::vector<std::shared_ptr<MeetingUser>> allUsers();
  // A guest goes at its Logout, or once it has left all its meetings: each sign-in as a guest makes
  // a new one. Main thread.
  void forgetGuest(const UserID& uid);
  void forgetLeftGuests();
  // Takes the meetings of `uid` off the list and true, unless one of them is still joined.
  bool dropMeetingsOf(const UserID& uid);
  void attachUsers();
  void setUpUser(const ContextPtr& ctx, const SignIn& sign_in);
  void finishSignIn(const ContextPtr& ctx, const MeetingUser& user, ICurly& curly,
                    const SignIn& sign_in);
  std::string getProxyAddress(const ContextPtr& ctx, const std::string& server_address) const;
  URL getDoHResolver(const ContextPtr& ctx, const InitUserPersistentAuthOptions& options) const;
  ErrorOrResult<IDPOpenIDConfiguration> fetchIDPConfiguration(const ContextPtr& ctx,
                                                              const GlobalContext& gctx,
                                                              const std::string& idp_domain) const;

  mutable std::mutex init_mutex_;
  bool inited_ = false;
  // Set by Init on the main thread. An Uninit while one is under way finds nothing admitted yet,
  // and leaves the end to that Init.
  bool init_under_way_ = false;
  bool end_asked_during_init_ = false;
  std::shared_ptr<DetachableLogger> logger_;  // From setLogger or Init until Uninit.
  std::shared_ptr<MeetingRuntime> runtime_;   // Of the last Init.
  Curly::ResponseCallback web_service_response_;

  std::mutex gctxs_mutex_;
  std::unordered_map<GlobalContext::MapKey, std::shared_ptr<MeetingUser>> gctxs_;

  std::mutex meetings_mutex_;
  std::vector<std::shared_ptr<MeetingAdapter>> meetings_;  // Oldest first.

  // These two are the main thread's. The worker has one thread, so no two sign-ins work on device
  // keys at once.
  std::string data_dir_;
  std::unique_ptr<WorkerThreadPool> worker_;
};

}  // namespace orvane
