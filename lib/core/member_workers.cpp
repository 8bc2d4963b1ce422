#include "lib/core/member_workers.h"

#include <algorithm>

namespace teskar {
namespace {

// Waits until `value` satisfies `done`.
template <typename T, typename Done>
void wait_until(const std::atomic<T>& value, Done done) {
  for (T seen = value.load(std::memory_order_acquire); !done(seen); seen = value.load(std::memory_order_acquire)) {
    value.wait(seen, std::memory_order_acquire);
  }
}

}  // namespace

MemberWorkers::~MemberWorkers() {
  stopping_.store(true, std::memory_order_release);
  for (Worker& w : workers_) {
    w.go.fetch_add(1, std::memory_order_release);
    w.go.notify_one();
  }
  for (Worker& w : workers_) w.thread.join();
}

void MemberWorkers::run(std::size_t count, const std::function<void(std::size_t)>& task, std::span<const int> turns) {
  if (count == 0) return;
  while (workers_.size() + 1 < count) {
    Worker& w = workers_.emplace_back();
    w.go.store(round_, std::memory_order_relaxed);
    try {
      w.thread = std::thread(&MemberWorkers::work, this, &w, workers_.size(), round_);
    } catch (...) {
      workers_.pop_back();
      throw;
    }
  }
  ++round_;
  task_ = &task;
  turns_.assign(turns.begin(), turns.end());
  errors_.assign(count, nullptr);
  const auto unordered = turns.empty() ? count : static_cast<std::size_t>(std::count_if(turns.begin(), turns.end(), [](int t) { return t < 0; }));
  unordered_left_.store(unordered, std::memory_order_relaxed);
  next_turn_.store(0, std::memory_order_relaxed);
  running_.store(count, std::memory_order_relaxed);
  for (std::size_t i = 1; i < count; ++i) {
    workers_[i - 1].go.store(round_, std::memory_order_release);
    workers_[i - 1].go.notify_one();
  }
  run_one(0);
  wait_until(running_, [](std::size_t left) { return left == 0; });
  task_ = nullptr;
  for (const std::exception_ptr& error : errors_) {
    if (error) std::rethrow_exception(error);
  }
}

// `seen` is the round before the thread was started: a round released
// before the thread first looks is still seen as new.
void MemberWorkers::work(Worker* self, std::size_t index, std::uint64_t seen) {
  for (;;) {
    self->go.wait(seen, std::memory_order_acquire);
    seen = self->go.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return;
    run_one(index);
  }
}

void MemberWorkers::wait_for_turn(int turn) {
  if (turn < 0) return;
  wait_until(unordered_left_, [](std::size_t left) { return left == 0; });
  wait_until(next_turn_, [turn](int next) { return next == turn; });
}

void MemberWorkers::run_one(std::size_t index) {
  const int turn = turns_.empty() ? -1 : turns_[index];
  wait_for_turn(turn);
  try {
    (*task_)(index);
  } catch (...) {
    errors_[index] = std::current_exception();
  }
  if (turn < 0) {
    if (unordered_left_.fetch_sub(1, std::memory_order_acq_rel) == 1) unordered_left_.notify_all();
  } else {
    next_turn_.fetch_add(1, std::memory_order_acq_rel);
    next_turn_.notify_all();
  }
  if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) running_.notify_all();
}

}  // namespace teskar
