#include "host/meeting_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "orvane/event_loop.h"
#include "testing/host/test_app.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::Field;

struct MeetingApp : IWexaMeetingApp {
  void PostToBoard(const BulletinBoardItem& item) override { board.push_back(item); }
  void PostToUser(const BulletinBoardItem& item, const MeetingParticipant&) override {
    board.push_back(item);
  }
  std::vector<BulletinBoardItem> GetFromBoard(const BulletinBoardFilter& filter) override {
    std::vector<BulletinBoardItem> items = board;
    std::erase_if(items,
                  [&](const auto& item) { return filter.type && item.type != *filter.type; });
    return items;
  }
  void SetMeetingValue(const std::string& key, const Bytes& value) override { values[key] = value; }
  void SetMeetingValue(const std::string& key, const Bytes& value, const Bytes& old) override {
    if (values[key] == old) values[key] = value;
  }
  Bytes GetMeetingValue(const std::string& key) override {
    ++reads;
    return values[key];
  }
  void OnKeyRotation(const uint32_t& generation, const uint64_t&) override {
    heard.push_back(generation);
  }
  void OnParticipantInfoChanged(const ParticipantInfo& info) override {
    heard.push_back(info.keyed_count);
  }

  std::vector<BulletinBoardItem> board;
  std::map<std::string, Bytes> values;
  int reads = 0;
  std::vector<uint32_t> heard;
};

class MeetingTasksTest : public testing::Test {
 protected:
  template <typename T, typename... Args>
  void Push(const Args&... args) {
    manager_->PushNewTask<T>(worker_, &host_, desc_, me_, args...);
  }
  Bytes Poll(const ContextPtr& ctx, std::chrono::nanoseconds limit) {
    return GetMeetingValuesTask::Poll(*manager_, ctx, &host_, desc_, me_, "hb", limit);
  }

  Machine machine_;
  MemoryStore memory_;
  TestApp<IWexaApp> app_{machine_};
  MeetingApp host_;
  const std::shared_ptr<Manager> manager_ = std::make_shared<Manager>(
      std::make_shared<LooperMainThreadRunner>(), &app_, &machine_.secrets, &memory_);
  const ContextPtr main_ = Context::NewMainThreadContext(SourceApplication::OV_MEETING);
  const ContextPtr worker_ = Context::NewWorkerThreadContext(SourceApplication::OV_MEETING);
  const MeetingDesc desc_{"main", "uuid"};
  const MeetingParticipant me_{{{1}}, 1, "laptop"};
};

TEST_F(MeetingTasksTest, TheBoardCarriesAVersionByteThatCallersNeverSee) {
  host_.board = {{me_, "pkp", {}}, {me_, "pkp", {2, 9}}};
  Push<PostPKPTask>(Bytes{7});
  Push<PostISTTask>(Bytes{8});
  Push<PostToUserTask>(BulletinBoardItem(me_, "mk", {9}), me_);
  PumpPending();
  const auto holds = [](const Bytes& data) { return Field(&BulletinBoardItem::data, data); };
  EXPECT_THAT(host_.board.at(2), holds({1, 7}));

  const auto read = [&](const std::string* type) {
    return OnWorker(
        [&] { return GetFromBoardTask::RunSync(*manager_, worker_, &host_, desc_, me_, {type}); });
  };
  EXPECT_THAT(read(nullptr), ElementsAre(holds({7}), holds({8}), holds({9})));
  EXPECT_TRUE(app_.HasLogged("because of bad version"));
  const std::string ist = "ist";
  EXPECT_THAT(read(&ist), ElementsAre(holds({8})));
}

TEST_F(MeetingTasksTest, SoDoMeetingValues) {
  Push<SetMeetingValueTask>("a", Bytes{5});
  Push<SetMeetingValueTask>("a", Bytes{6}, Bytes{5});
  Push<SetMeetingValueTask>("a", Bytes{7}, Bytes{5});
  PumpPending();
  EXPECT_EQ(host_.values["a"], (Bytes{1, 6}));

  const auto read = [&] {
    return GetMeetingValuesTask::RunSync(*manager_, main_, &host_, desc_, me_,
                                         std::vector<std::string>{"b", "a"});
  };
  EXPECT_THAT(read(), ElementsAre(Bytes(), Bytes{6}));
  host_.values["b"] = {2, 6};
  EXPECT_THROW(read(), ProtoMessageVersionException);
}

TEST_F(MeetingTasksTest, AHostThatAnswersTooFewValuesIsNotBelieved) {
  struct : IWexaMeetingApp {
    std::vector<Bytes> GetMeetingValues(const std::vector<std::string>&) override { return {}; }
  } host;
  EXPECT_THAT([&] { GetMeetingValuesTask::RunSync(*manager_, main_, &host, desc_, me_, "hb"); },
              ThrowsError(ErrorCode::kGeneric, "GetMeetingValues size mismatch: 0 != 1"));
}

TEST_F(MeetingTasksTest, OnlyAWorkerPollsUntilTheValueIsThere) {
  EXPECT_EQ(Poll(main_, kWaitLimit), Bytes());
  EXPECT_THAT([&] { OnWorker([&] { Poll(worker_, 1ms); }); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kMeetingValuePollTimeout));

  host_.reads = 0;
  Job poll([&] { return Poll(worker_, kWaitLimit); });
  PumpUntil([&] { return host_.reads >= 2; });
  host_.values["hb"] = {1, 4};
  EXPECT_EQ(poll.Get(), Bytes{4});
}

TEST_F(MeetingTasksTest, LeavingWakesTheWaiterAndSilencesTheMeeting) {
  Job waiter(
      [&] { GetParticipantRolesTask::RunSync(*manager_, worker_, &host_, desc_, me_, me_); });
  ASSERT_TRUE(WaitForEvents(kWaitLimit));
  Push<OnKeyRotationTask>(1, 0);
  manager_->ShutdownMeeting(desc_, me_);

  EXPECT_THAT([&] { waiter.Get(); },
              ThrowsError(ErrorCode::kMeetingShutdown, "GetParticipantRolesTask aborted"));
  EXPECT_THROW(Push<OnKeyRotationTask>(2, 0), WexaAppMeetingShutdownException);

  // Neither another room under the same UUID nor another local participant is affected.
  manager_->PushNewTask<OnKeyRotationTask>(worker_, &host_, MeetingDesc{"room", "uuid"}, me_, 3, 0);
  manager_->PushNewTask<OnKeyRotationTask>(worker_, &host_, desc_, MeetingParticipant{{{2}}}, 4, 0);
  manager_->JoinMeeting(desc_, me_);
  Push<OnKeyRotationTask>(5, 0);
  PumpPending();
  EXPECT_THAT(host_.heard, ElementsAre(3, 4, 5));
}

TEST_F(MeetingTasksTest, ClearsOnlyThatParticipantsStaleLists) {
  Push<OnParticipantInfoChangedTask>(ParticipantInfo{.keyed_count = 1});
  Push<OnKeyRotationTask>(2, 0);
  manager_->PushNewTask<OnParticipantInfoChangedTask>(
      worker_, &host_, desc_, MeetingParticipant{{{2}}}, ParticipantInfo{.keyed_count = 3});
  Push<OnParticipantInfoChangedTask>(ParticipantInfo{.keyed_count = 4});
  EXPECT_EQ(manager_->ClearOPICs(main_, desc_, me_), 2);
  PumpPending();
  EXPECT_THAT(host_.heard, ElementsAre(2, 3));
}

}  // namespace
}  // namespace orvane::test
