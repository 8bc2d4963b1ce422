/*
 * Runs one batch of indexed tasks at a time across a lazily grown set of threads plus the calling
 * thread, which always takes index 0. run publishes the task, the turns and the error slots under
 * mutex_, bumps round_ and sets each needed worker's go to it. Workers wake on changed_, run their
 * index and decrement running_. A task with a turn waits until every unordered task has finished
 * and all earlier turns are done. run then rethrows the error of the lowest failing index.
 */
#include "lib/core/member_workers.h"

#include <algorithm>

namespace teskar {

MemberWorkers::~MemberWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (Worker& w : workers_) w.thread.join();
}

void MemberWorkers::run(std::size_t count, const std::function<void(std::size_t)>& task, std::span<const int> turns) {
  if (count == 0) return;
  // Workers are added until there are count-1 of them and are never removed; a thread that fails
  // to start is dropped and its exception propagates.
  while (workers_.size() + 1 < count) {
    Worker& w = workers_.emplace_back();
    {
      std::lock_guard lock(mutex_);
      w.go = round_;
    }
    try {
      w.thread = std::thread(&MemberWorkers::work, this, &w, workers_.size(), round_);
    } catch (...) {
      workers_.pop_back();
      throw;
    }
  }
  {
    std::lock_guard lock(mutex_);
    ++round_;
    task_ = &task;
    turns_.assign(turns.begin(), turns.end());
    errors_.assign(count, nullptr);
    // With turns {-1, 0, -1}, both unordered tasks must finish before the task with turn 0 may
    // start.
    unordered_left_ = turns.empty() ? count
                                    : static_cast<std::size_t>(
                                          std::count_if(turns.begin(), turns.end(), [](int t) { return t < 0; }));
    next_turn_ = 0;
    running_ = count;
    for (std::size_t i = 1; i < count; ++i) workers_[i - 1].go = round_;
  }
  changed_.notify_all();
  run_one(0);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return running_ == 0; });
  task_ = nullptr;
  for (const std::exception_ptr& error : errors_) {
    if (error) std::rethrow_exception(error);
  }
}

// `seen` is the round before the thread was started: a round released
// before the thread first looks is still seen as new.
void MemberWorkers::work(Worker* self, std::size_t index, std::uint64_t seen) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || self->go != seen; });
      if (stopping_) return;
      seen = self->go;
    }
    run_one(index);
  }
}

void MemberWorkers::wait_for_turn(std::unique_lock<std::mutex>& lock, int turn) {
  if (turn < 0) return;
  changed_.wait(lock, [&] { return unordered_left_ == 0 && next_turn_ == turn; });
}

void MemberWorkers::run_one(std::size_t index) {
  const std::function<void(std::size_t)>* task = nullptr;
  int turn = -1;
  {
    std::unique_lock lock(mutex_);
    task = task_;
    turn = turns_.empty() ? -1 : turns_[index];
    wait_for_turn(lock, turn);
  }
  std::exception_ptr error;
  try {
    (*task)(index);
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    errors_[index] = error;
    if (turn < 0) {
      --unordered_left_;
    } else {
      ++next_turn_;
    }
    --running_;
  }
  changed_.notify_all();
}

}  // namespace teskar
