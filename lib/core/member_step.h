#pragma once
// One step of a durable update on several members at once: each member's
// traced writes and flushes run in the order they were added, the members
// side by side on the pool's worker threads.
//
// Every operation is numbered for the crash-test hooks when the step starts,
// member after member in the order the members were first added (callers
// add them in index order), so a crash point names the same operation in
// every run. The members finish in any order; TESKAR_TEST_V4_MEMBER_ORDER
// (fault_hooks.h) fixes that order for tests, and under a crash point
// without it they finish in index order, one after another, so that the
// crash leaves exactly the operations numbered before it performed.

#include <cstdint>
#include <vector>

#include "lib/core/coding.h"
#include "lib/core/member_workers.h"
#include "lib/core/pool_member.h"

namespace teskar {

class MemberStep {
 public:
  // Adds an operation. `data` must stay live until run() returns.
  void write(PoolMember& member, std::uint64_t offset, ConstByteSpan data);
  void flush(PoolMember& member);

  // Numbers every operation, then runs each member's operations on its own
  // thread of `workers` (a step on one member runs on the calling thread)
  // and returns when every member's last operation has returned. A member
  // whose operation fails skips the rest of its operations; the others go
  // on. Afterwards the failure of the member added first is rethrown.
  // Throws Error(Unsupported) for an invalid hook configuration before
  // anything is performed; device failures as the members throw them.
  void run(MemberWorkers& workers);

 private:
  struct Batch {
    PoolMember* member = nullptr;
    std::vector<TracedOperation> operations;
  };

  Batch& batch_of(PoolMember& member);
  std::vector<int> turns() const;

  std::vector<Batch> batches_;
};

}  // namespace teskar
