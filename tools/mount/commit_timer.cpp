#include "tools/mount/commit_timer.h"

#include <exception>
#include <string>

#include "lib/files/queries.h"
#include "tools/mount/mount_log.h"

namespace teskar::mount {
CommitTimer::CommitTimer(Pool& pool, std::chrono::seconds period)
    : pool_(pool), period_(period), thread_([this] { run(); }) {}

CommitTimer::~CommitTimer() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// A failed commit turns the pool read-only, which every later change
// reports; the log says why once, and the timer stops trying.
void CommitTimer::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    lock.unlock();
    try {
      flush(pool_);
    } catch (const std::exception& e) {
      log_line(std::string("delayed commit failed, the pool is read-only: ") + e.what());
      lock.lock();
      wake_.wait(lock, [this] { return stopping_; });
      return;
    }
    lock.lock();
  }
}

}  // namespace teskar::mount
