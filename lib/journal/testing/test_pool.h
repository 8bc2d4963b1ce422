#pragma once
// In-memory pools for tests and benchmarks: members over MemoryDevices of
// the version's minimum member size, every data tail at the data start.

#include <memory>

#include "lib/core/memory_device.h"
#include "lib/layout/pool.h"

namespace teskar::testing {

inline std::unique_ptr<Pool> make_test_pool(std::uint32_t version, std::size_t member_count = 2) {
  const PoolGeometry& g = geometry_for_version(version);
  auto pool = std::make_unique<Pool>(g);
  for (std::size_t i = 0; i < member_count; ++i) {
    // The device starts empty and grows with the writes that reach it.
    auto member = std::make_unique<PoolMember>(std::make_unique<MemoryDevice>(0), Hooks::Disabled);
    member->index = static_cast<std::uint8_t>(i);
    member->size = g.min_member_size;
    member->count = static_cast<std::uint8_t>(member_count);
    pool->members.push_back(std::move(member));
    pool->space.emplace_back().data_tail = g.data_start;
  }
  return pool;
}

inline MemoryDevice& device_of(Pool& pool, std::size_t member) {
  return static_cast<MemoryDevice&>(pool.members[member]->device());
}

}  // namespace teskar::testing
