#include "lib/core/member_workers.h"

#include <algorithm>

namespace teskar {

MemberWorkers::~MemberWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void MemberWorkers::run(std::size_t count, const std::function<void(std::size_t)>& task, std::span<const int> turns) {
  while (threads_.size() < count) threads_.emplace_back(&MemberWorkers::work, this, threads_.size());
  std::unique_lock lock(mutex_);
  task_ = &task;
  count_ = count;
  turns_.assign(turns.begin(), turns.end());
  unordered_left_ = turns.empty() ? count : static_cast<std::size_t>(std::count_if(turns.begin(), turns.end(), [](int t) { return t < 0; }));
  next_turn_ = 0;
  running_ = count;
  errors_.assign(count, nullptr);
  ++round_;
  wake_.notify_all();
  done_.wait(lock, [&] { return running_ == 0; });
  task_ = nullptr;
  for (const std::exception_ptr& error : errors_) {
    if (error) std::rethrow_exception(error);
  }
}

bool MemberWorkers::may_start(int turn) const { return turn < 0 || (unordered_left_ == 0 && next_turn_ == turn); }

void MemberWorkers::work(std::size_t index) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (round_ != seen && index < count_); });
    if (stopping_) return;
    seen = round_;
    const int turn = turns_.empty() ? -1 : turns_[index];
    done_.wait(lock, [&] { return may_start(turn); });
    const std::function<void(std::size_t)>& task = *task_;
    lock.unlock();
    std::exception_ptr error;
    try {
      task(index);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    finish(index, turn, error);
  }
}

void MemberWorkers::finish(std::size_t index, int turn, std::exception_ptr error) {
  errors_[index] = std::move(error);
  if (turn < 0) {
    --unordered_left_;
  } else {
    ++next_turn_;
  }
  --running_;
  done_.notify_all();
}

}  // namespace teskar
