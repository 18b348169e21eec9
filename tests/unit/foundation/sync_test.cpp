#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "sync/cancel.h"
#include "sync/channel.h"
#include "sync/clock.h"
#include "sync/mutex.h"
#include "sync/profile.h"

using namespace ferrow::sync;
using namespace std::chrono_literals;

namespace {

TEST(Channel, BoundedQueueKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(2, "test.queue");
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, HandOverWaitsForTheReceiver) {
  Channel<int> ch(0, "test.handover");
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(7);
    sent = true;
  });
  // The sender cannot finish until the value is taken.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, CloseWakesABlockedSender) {
  Channel<int> ch(1, "test.close");
  ASSERT_TRUE(ch.Send(1));
  std::atomic<int> result{-1};
  std::thread sender([&] { result = ch.Send(2) ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  ch.Close();
  sender.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(Profile, RecordsContendedWaitsOnlyWhileOn) {
  ResetProfile();
  Mutex m("test.mutex");
  // One attempt at making another task wait for m; under load the other task may
  // not reach the lock before it is free again, so callers retry.
  auto contend = [&] {
    m.lock();
    std::atomic<bool> started{false};
    std::thread other([&] {
      started = true;
      m.lock();
      m.unlock();
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
    m.unlock();
    other.join();
  };
  contend();
  EXPECT_EQ(ProfileReport(), "");
  SetProfiling(true);
  for (int i = 0; i < 50 && ProfileReport().find("test.mutex") == std::string::npos; ++i) contend();
  Channel<int> ch(1, "test.recv");
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ch.Send(1);
  });
  ch.Recv();
  t.join();
  SetProfiling(false);
  std::string report = ProfileReport();
  EXPECT_NE(report.find("test.mutex count="), std::string::npos) << report;
  EXPECT_NE(report.find("test.recv count=1 total="), std::string::npos) << report;
  ResetProfile();
}

TEST(Clock, FakeSleepRecordsPausesWithoutWaiting) {
  FakeSleep fake;
  SleepFor(60s);
  SleepFor(2s);
  EXPECT_EQ(fake.Pauses(), (std::vector<std::chrono::nanoseconds>{60s, 2s}));
}

// A pause under a job's cancellation ends when it is raised, and is not made once
// it is; without an installed cancellation pauses are plain again.
TEST(Clock, PausesEndWhenTheJobIsCancelled) {
  auto c = std::make_shared<Cancellation>();
  {
    CancelPauses follow(c);
    EXPECT_TRUE(SleepFor(1ms));
    std::promise<void> pausing;
    std::future<bool> full = std::async(std::launch::async, [&] {
      pausing.set_value();
      return SleepFor(60s);
    });
    pausing.get_future().wait();
    std::this_thread::sleep_for(20ms);  // most likely inside the pause by now; either way it must end
    c->Cancel();
    EXPECT_FALSE(full.get());
    EXPECT_FALSE(SleepFor(60s));  // returns at once

    FakeSleep fake;
    EXPECT_FALSE(SleepFor(5s));
    EXPECT_TRUE(fake.Pauses().empty());
  }
  EXPECT_TRUE(SleepFor(1ms));
}

// Seconds too many for the clock give the longest pause, which is a wait like any
// other: it ends when cut short, and has not passed at once.
TEST(Clock, SecondsSaturateToTheLongestPause) {
  const auto longest = std::chrono::nanoseconds::max();
  EXPECT_EQ(Seconds(0), 0s);
  EXPECT_EQ(Seconds(9223372036), std::chrono::seconds(9223372036));
  EXPECT_EQ(Seconds(9223372037), longest);
  EXPECT_EQ(Seconds(10000000000), longest);
  EXPECT_EQ(Seconds(18446744073709551615u), longest);

  auto c = std::make_shared<Cancellation>();
  CancelPauses follow(c);
  std::promise<void> pausing;
  std::future<bool> full = std::async(std::launch::async, [&] {
    pausing.set_value();
    return SleepFor(Seconds(18446744073709551615u));
  });
  pausing.get_future().wait();
  std::this_thread::sleep_for(20ms);
  c->Cancel();
  EXPECT_FALSE(full.get());
}

TEST(Cancellation, HooksRunOnceWhileTheyLive) {
  Cancellation c;
  int kept = 0, dropped = 0;
  Cancellation::Hook keep(&c, [&] { kept++; });
  { Cancellation::Hook drop(&c, [&] { dropped++; }); }
  Cancellation::Hook none(nullptr, [&] { dropped++; });
  EXPECT_FALSE(c.Cancelled());
  c.Cancel();
  c.Cancel();
  EXPECT_TRUE(c.Cancelled());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // Registered after the raise: runs at once.
  int late = 0;
  Cancellation::Hook after(&c, [&] { late++; });
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(c.Wait(1h));
}

}  // namespace
