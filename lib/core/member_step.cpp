#include "lib/core/member_step.h"

#include <algorithm>

#include "lib/core/fault_hooks.h"

namespace teskar {
namespace {

void perform_batch(PoolMember& member, const std::vector<TracedOperation>& operations) {
  for (const TracedOperation& op : operations) member.perform_traced(op);
}

}  // namespace

MemberStep::Batch& MemberStep::batch_of(PoolMember& member) {
  const auto found = std::find_if(batches_.begin(), batches_.end(), [&](const Batch& b) { return b.member == &member; });
  if (found != batches_.end()) return *found;
  return batches_.emplace_back(Batch{&member, {}});
}

void MemberStep::write(PoolMember& member, std::uint64_t offset, ConstByteSpan data) {
  batch_of(member).operations.push_back(TracedOperation::write(offset, data));
}

void MemberStep::flush(PoolMember& member) { batch_of(member).operations.push_back(TracedOperation::flush()); }

// Each batch's turn: under the test member order, -1 for members the order
// does not list, else the position among the listed members of this step.
// With a crash point and no order, every member takes its turn in index
// order, so that a crash cuts the step where a serial run would.
std::vector<int> MemberStep::turns() const {
  std::vector<int> turns(batches_.size(), -1);
  if (!batches_.front().member->hooks_enabled()) return turns;
  std::vector<std::uint8_t> order(FaultHooks::member_order().begin(), FaultHooks::member_order().end());
  if (order.empty() && FaultHooks::crash_requested()) {
    for (const Batch& b : batches_) order.push_back(b.member->index);
    std::sort(order.begin(), order.end());
  }
  int next = 0;
  for (std::uint8_t index : order) {
    for (std::size_t i = 0; i < batches_.size(); ++i) {
      if (batches_[i].member->index == index) turns[i] = next++;
    }
  }
  return turns;
}

void MemberStep::run(MemberWorkers& workers) {
  if (batches_.empty()) return;
  for (Batch& b : batches_) {
    for (TracedOperation& op : b.operations) b.member->number_traced(op);
  }
  if (batches_.size() == 1) {
    perform_batch(*batches_.front().member, batches_.front().operations);
    return;
  }
  const std::vector<int> order = turns();
  workers.run(batches_.size(), [&](std::size_t i) { perform_batch(*batches_[i].member, batches_[i].operations); },
              order);
}

}  // namespace teskar
