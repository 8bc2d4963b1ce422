/*
 * Splits each traced device operation into numbering and performing; the one-member paths run both
 * halves at once on the caller's thread.
 */
#include "lib/core/pool_member.h"

#include "lib/core/fault_hooks.h"

namespace teskar {

void PoolMember::traced_write(std::uint64_t offset, ConstByteSpan buffer) {
  TracedOperation op = TracedOperation::write(offset, buffer);
  number_traced(op);
  perform_traced(op);
}

void PoolMember::traced_flush() {
  TracedOperation op = TracedOperation::flush();
  number_traced(op);
  perform_traced(op);
}

void PoolMember::number_traced(TracedOperation& op) { op.number = hooks_enabled() ? FaultHooks::number() : 0; }

void PoolMember::perform_traced(const TracedOperation& op) {
  const bool write = op.kind == TracedOperation::Kind::Write;
  // The hooks hear of the operation before the device sees it, and after() runs only once the
  // device has returned, so a device failure skips after().
  if (hooks_enabled()) FaultHooks::announce(op.number, write ? "write" : "sync", op.offset, op.data.size());
  if (write) {
    device_->write(op.offset, op.data.data(), op.data.size());
  } else {
    device_->flush();
  }
  if (hooks_enabled()) FaultHooks::after(op.number);
}

}  // namespace teskar
