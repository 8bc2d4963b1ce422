#pragma once
// The delayed commits of a writeback mount of a version 7 pool: operations
// the mount answered at once are staged in the pool, and this timer commits
// them at the latest `period` after the last commit, so that a crash loses
// at most that much, in whole operations and in order. fsync and the
// unmount commit on their own (lib/files/queries.h flush).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/layout/pool.h"

namespace teskar::mount {

class CommitTimer {
 public:
  // Starts the timer's thread. Throws std::system_error when it cannot.
  CommitTimer(Pool& pool, std::chrono::seconds period);
  // Stops the thread; commits nothing itself.
  ~CommitTimer();

  CommitTimer(const CommitTimer&) = delete;
  CommitTimer& operator=(const CommitTimer&) = delete;

 private:
  void run();

  Pool& pool_;
  std::chrono::seconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace teskar::mount
