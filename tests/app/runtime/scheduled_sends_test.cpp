#include "app/scheduled_sends.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <sstream>

#include "runtime_fixture.h"
#include "utils/log.h"

namespace brevant::app::test_runtime {
namespace {

using namespace std::chrono_literals;

class ScheduledSendTest : public RuntimeTest {
 protected:
  // The nosmtp account has IMAP settings and no SMTP ones; the failed-send case depends on that.
  ScheduledSendTest() {
    write_accounts("accounts:\n" + sending_account("a@x.test", "PW_A") +
                   "  - email: nosmtp@x.test\n    imap_server: imap.x.test\n    password_env: PW_A\n");
    env_.set("PW_A", "alpha");
    runtime_ = std::shared_ptr<ArchiveRuntime>(make_initialized());
  }
  // The callback reads runtime_ when it is called and captures the fixture, so a manager must not
  // outlive the test body.
  ScheduledSendManager manager(double tick = SCHEDULED_SEND_TICK_SECONDS) {
    return ScheduledSendManager([this] { return runtime_; }, tick);
  }
  UtcTime ago(std::chrono::minutes m) const { return runtime_->clock().now() - m; }
  // Status and time as one string: "sent -" is a sent draft with no scheduled time. Without IFNULL
  // a NULL time would turn the whole concatenation into NULL.
  std::string row(storage::Id draft_id) {
    auto conn = runtime_->database().session();
    return conn
        .scalar<std::string>("SELECT status || ' ' || IFNULL(scheduled_at, '-') FROM drafts WHERE id = ?", draft_id)
        .value_or("<none>");
  }
  std::shared_ptr<ArchiveRuntime> runtime_;
};

TEST_F(ScheduledSendTest, SevenDueDraftsGoOutFiveThenTwoEarliestFirst) {
  std::vector<storage::Id> drafts;
  // Due times run from 70 minutes ago (i = 0) to 64 minutes ago (i = 6), so index order is the
  // expected sending order.
  for (int i = 0; i < 7; ++i) drafts.push_back(frozen_draft(*runtime_, "a@x.test", ago(std::chrono::minutes(70 - i))));
  frozen_draft(*runtime_, "a@x.test", std::nullopt);                 // frozen, not scheduled
  frozen_draft(*runtime_, "a@x.test", runtime_->clock().now() + 1h);  // not due yet
  auto m = manager();
  EXPECT_EQ(m.process_due(), 5);
  EXPECT_EQ(smtp_->sends(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(row(drafts[i]), "sent -") << i;
  // Together the two checks say that the sixth draft is still frozen and still has its time, ready
  // for the next call.
  EXPECT_EQ(row(drafts[5]).substr(0, 7), "frozen ");
  EXPECT_NE(row(drafts[5]), "frozen -");
  EXPECT_EQ(m.process_due(), 2);
  EXPECT_EQ(m.process_due(), 0);
  EXPECT_EQ(smtp_->sends(), 7);
}

TEST_F(ScheduledSendTest, ADraftUnscheduledAfterListingIsNeitherSentNorCounted) {
  frozen_draft(*runtime_, "a@x.test", ago(20min), "first");
  storage::Id second = frozen_draft(*runtime_, "a@x.test", ago(10min), "second");
  // While the first send is in its SMTP exchange, the user unschedules the
  // second: it was listed already, but its claim must fail.
  smtp_->on_send = [&] {
    smtp_->on_send = nullptr;
    // This runs inside the first send, so the case can finish only if the write lock can be taken
    // during an SMTP exchange.
    RankedGuard guard(runtime_->write_lock());
    runtime_->drafts().unschedule(storage::WriteLockHeld(guard.unique_lock()), second);
  };
  EXPECT_EQ(manager().process_due(), 1);
  EXPECT_EQ(smtp_->sends(), 1);
  EXPECT_EQ(row(second), "editing -");
}

TEST_F(ScheduledSendTest, ADraftWhoseAccountCannotSendEndsFrozenUnscheduledAndIsNotRetried) {
  // The sink refers to this stream, so the stream has to live until reset_sink(). The check in
  // between is an EXPECT, which lets a failing run still reach the reset.
  std::ostringstream captured;
  log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  storage::Id stuck = frozen_draft(*runtime_, "nosmtp@x.test", ago(5min));
  storage::Id fine = frozen_draft(*runtime_, "a@x.test", ago(1min));
  auto m = manager();
  // The failing draft is due first, so this also shows that its error does not keep the later one
  // from going out.
  EXPECT_EQ(m.process_due(), 2) << "a failed send still counts as started";
  log::reset_sink();
  EXPECT_EQ(row(stuck), "frozen -");
  EXPECT_EQ(row(fine), "sent -");
  EXPECT_NE(captured.str().find("定时草稿 " + std::to_string(stuck) +
                                " 投递失败: RuntimeError: 账户 nosmtp@x.test 的 SMTP 未配置"),
            std::string::npos)
      << captured.str();
  EXPECT_EQ(m.process_due(), 0);
  EXPECT_EQ(smtp_->sends(), 1);
}

TEST_F(ScheduledSendTest, StopDuringTheSleepReturnsAtOnceAndStartStopAreIdempotent) {
  auto m = manager();  // a 30 s tick
  m.stop();            // never started
  m.start();
  m.start();  // no second loop
  EXPECT_TRUE(m.running());
  std::this_thread::sleep_for(100ms);
  const auto before = std::chrono::steady_clock::now();
  m.stop();
  // 10 s leaves room for a slow machine yet stays well below the 30 s tick.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "stop waited for the tick";
  EXPECT_FALSE(m.running());
  m.stop();
}

TEST_F(ScheduledSendTest, TheLoopSendsDueDraftsOnItsTick) {
  frozen_draft(*runtime_, "a@x.test", ago(1min));
  auto m = manager(0.05);
  m.start();
  // Polls for at most 600 * 50 ms = 30 s and leaves at the first send.
  for (int i = 0; i < 600 && smtp_->sends() == 0; ++i) std::this_thread::sleep_for(50ms);
  m.stop();
  EXPECT_EQ(smtp_->sends(), 1);
}

TEST_F(ScheduledSendTest, WithTheArchiveHeldElsewhereTicksSendNothing) {
  frozen_draft(*runtime_, "a@x.test", ago(1min));
  // The lock must be given up before the probe starts, or the probe would be refused and exit
  // instead of holding the root.
  runtime_->close();
  runtime_.reset();
  HoldingProbe other(root(), /*with_child=*/false);
  // The service's tolerant provider: no runtime while another process writes.
  ScheduledSendManager m([this]() -> std::shared_ptr<ArchiveRuntime> {
    // Other errors pass through; just the refused lock becomes a null runtime, which process_due()
    // answers with 0.
    try {
      auto runtime = std::shared_ptr<ArchiveRuntime>(make_runtime());
      runtime->initialize();
      return runtime;
    } catch (const WriterLockedError&) {
      return nullptr;
    }
  });
  EXPECT_EQ(m.process_due(), 0);
  EXPECT_EQ(m.process_due(), 0);
  EXPECT_EQ(smtp_->sends(), 0);
}

}  // namespace
}  // namespace brevant::app::test_runtime
