#include "lib/core/member_workers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

namespace teskar {
namespace {

TEST(MemberWorkers, EveryTaskRunsAtOnceTheFirstOnTheCallerTheOthersOnThreadsKeptAcrossRuns) {
  MemberWorkers workers;
  std::vector<std::thread::id> first(4), second(4);
  for (auto* ids : {&first, &second}) {
    // Each task waits for all four: the run only returns if they overlap.
    // (A mutex and condition variable rather than std::latch, whose waits
    // can miss a wake-up in some standard libraries' builds for Windows.)
    std::mutex m;
    std::condition_variable arrived;
    int started = 0;
    workers.run(4, [&](std::size_t i) {
      std::unique_lock lock(m);
      ++started;
      arrived.notify_all();
      arrived.wait(lock, [&] { return started == 4; });
      (*ids)[i] = std::this_thread::get_id();
    });
  }
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[0], std::this_thread::get_id());
  for (std::size_t i = 1; i < 4; ++i) {
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(first[i], first[j]);
  }
}

TEST(MemberWorkers, TurnsRunAfterTheFreeTasksOneByOneInTurnOrder) {
  struct Case {
    std::vector<int> turns;
    std::vector<std::size_t> free;     // tasks that finish first, in any order
    std::vector<std::size_t> ordered;  // then these, in this order
  };
  const Case cases[] = {
      {{-1, 1, -1, 0}, {0, 2}, {3, 1}},
      {{2, 1, 0}, {}, {2, 1, 0}},
      {{-1, -1, 0}, {0, 1}, {2}},
  };
  MemberWorkers workers;
  for (const Case& c : cases) {
    std::mutex m;
    std::vector<std::size_t> finished;
    workers.run(c.turns.size(), [&](std::size_t i) {
      std::lock_guard lock(m);
      finished.push_back(i);
    }, c.turns);
    ASSERT_EQ(finished.size(), c.turns.size());
    std::vector<std::size_t> head(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(c.free.size()));
    std::sort(head.begin(), head.end());
    EXPECT_EQ(head, c.free);
    EXPECT_EQ(std::vector<std::size_t>(finished.begin() + static_cast<std::ptrdiff_t>(c.free.size()), finished.end()),
              c.ordered);
  }
}

TEST(MemberWorkers, EveryTaskRunsAndTheLowestFailureIsRethrown) {
  MemberWorkers workers;
  std::vector<int> ran(4, 0);
  try {
    workers.run(4, [&](std::size_t i) {
      ran[i] = 1;
      if (i == 1 || i == 3) throw std::runtime_error("task " + std::to_string(i));
    });
    ADD_FAILURE() << "no failure rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 1");
  }
  EXPECT_EQ(ran, std::vector<int>(4, 1));
  // The threads survive a failed run.
  std::atomic<int> count{0};
  workers.run(4, [&](std::size_t) { ++count; });
  EXPECT_EQ(count, 4);
}

}  // namespace
}  // namespace teskar
