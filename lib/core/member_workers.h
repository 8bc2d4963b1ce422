#pragma once
// The threads on which a pool runs one step of a durable update on all its
// members at once: one thread per member, started when first needed and
// kept until the pool closes, so that a commit costs one flush time rather
// than one per member. These are the library's only threads; they touch
// nothing but the task they are handed.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace teskar {

class MemberWorkers {
 public:
  MemberWorkers() = default;
  MemberWorkers(const MemberWorkers&) = delete;
  MemberWorkers& operator=(const MemberWorkers&) = delete;

  // Stops and joins every thread. REQUIRES: no run() in progress.
  ~MemberWorkers();

  // Runs task(i) on thread i for every i below `count`, all at once, and
  // returns when every task has returned. A task with turns[i] >= 0 waits
  // until every task with a negative turn and every task with a smaller turn
  // has returned (turns, when given, has `count` entries and its
  // non-negative values are 0, 1, 2, ... each once); without turns all tasks
  // start at once. Every task runs even when another one throws; afterwards
  // the exception of the lowest i that threw is rethrown.
  // REQUIRES: one caller at a time (the pool's mutex serialises callers).
  // Throws std::system_error when a thread cannot be started, before any
  // task runs.
  void run(std::size_t count, const std::function<void(std::size_t)>& task, std::span<const int> turns = {});

 private:
  void work(std::size_t index);
  bool may_start(int turn) const;  // call with mutex_ held
  void finish(std::size_t index, int turn, std::exception_ptr error);

  std::vector<std::thread> threads_;  // used by the caller of run() only

  std::mutex mutex_;
  std::condition_variable wake_;  // a new round or stopping_
  std::condition_variable done_;  // a task of the round returned
  // Guarded by mutex_: the round being run.
  std::uint64_t round_ = 0;
  bool stopping_ = false;
  std::size_t count_ = 0;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::vector<int> turns_;
  std::size_t unordered_left_ = 0;  // tasks with a negative turn still running
  int next_turn_ = 0;
  std::size_t running_ = 0;
  std::vector<std::exception_ptr> errors_;
};

}  // namespace teskar
