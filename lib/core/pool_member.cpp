#include "lib/core/pool_member.h"

#include "lib/core/fault_hooks.h"

namespace teskar {

void PoolMember::traced_write(std::uint64_t offset, ConstByteSpan buffer) {
  if (!hooks_enabled()) {
    device_->write(offset, buffer.data(), buffer.size());
    return;
  }
  const std::uint64_t n = FaultHooks::before("write", offset, buffer.size());
  device_->write(offset, buffer.data(), buffer.size());
  FaultHooks::after(n);
}

void PoolMember::traced_flush() {
  if (!hooks_enabled()) {
    device_->flush();
    return;
  }
  const std::uint64_t n = FaultHooks::before("sync", 0, 0);
  device_->flush();
  FaultHooks::after(n);
}

}  // namespace teskar
