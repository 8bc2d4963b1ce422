#pragma once
// The threads on which a pool runs one step of a durable update on all its
// members at once: the calling thread takes the first member's share and one
// thread each the others', started when first needed and kept until the pool
// closes, so that a commit costs one flush time rather than one per member.
// These are the library's only threads; they touch nothing but the task they
// are handed. Threads wait on a condition variable without spinning: a round
// follows the flushes of the one before by far more than a spin would last,
// and a spinning thread takes a processor from the threads that serve the
// pool's callers.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

  // Runs task(i) for every i below `count` all at once, task 0 on the
  // calling thread and task i on worker thread i, and returns when every
  // task has returned. A task with turns[i] >= 0 waits until every task with
  // a negative turn and every task with a smaller turn has returned (turns,
  // when given, has `count` entries and its non-negative values are 0, 1, 2,
  // ... each once); without turns all tasks start at once. Every task runs
  // even when another one throws; afterwards the exception of the lowest i
  // that threw is rethrown.
  // REQUIRES: one caller at a time (the pool's mutex serialises callers).
  // Throws std::system_error when a thread cannot be started, before any
  // task runs.
  void run(std::size_t count, const std::function<void(std::size_t)>& task, std::span<const int> turns = {});

 private:
  struct Worker {
    std::uint64_t go = 0;  // the round this worker is to run; guarded by mutex_
    std::thread thread;
  };

  void work(Worker* self, std::size_t index, std::uint64_t seen);
  void run_one(std::size_t index);  // runs task `index` in its turn
  void wait_for_turn(std::unique_lock<std::mutex>& lock, int turn);

  std::deque<Worker> workers_;  // workers_[k] runs task k + 1
  std::uint64_t round_ = 0;     // used by the caller of run() only

  // Everything below is guarded by mutex_; `changed_` is notified whenever
  // any of it changes.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  // The round in progress: written by run() before any worker is released
  // and left alone until every task has returned.
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::vector<int> turns_;
  std::vector<std::exception_ptr> errors_;  // slot i written by task i's thread only
  std::size_t running_ = 0;                 // tasks still running
  std::size_t unordered_left_ = 0;          // tasks with a negative turn still running
  int next_turn_ = 0;
};

}  // namespace teskar
