#pragma once
// A v6 pool whose checkpoint holds 100,000 files (100 directories of 1,000)
// and whose journal holds 8,000 records behind it, for the benchmarks that
// measure work linear in the metadata.
//
// The pool is built through the library (namespace operations, commits and
// checkpoints) over member devices whose flushes do nothing, so that building
// takes seconds; the images it leaves behind are what a durable run leaves.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/unflushed_image.h"
#include "lib/files/namespace_operations.h"
#include "lib/journal/commit.h"
#include "lib/journal/recovery.h"
#include "lib/layout/format_pool.h"
#include "lib/layout/pool_open.h"

namespace teskar::bench {

constexpr std::uint64_t kMemberSize = 384ull << 20;
constexpr std::size_t kDirectories = 100;
constexpr std::size_t kFilesPerDirectory = 1000;
constexpr std::size_t kLargePoolJournalRecords = 8000;

inline std::unique_ptr<teskar::Pool> open_unflushed(const std::vector<std::filesystem::path>& paths) {
  auto pool = std::make_unique<teskar::Pool>(teskar::geometry_for_version(6));
  std::vector<std::unique_ptr<teskar::PoolMember>> supplied;
  for (const auto& path : paths) {
    supplied.push_back(
        std::make_unique<teskar::PoolMember>(std::make_unique<UnflushedImage>(path), teskar::Hooks::Disabled));
  }
  teskar::assemble_members(*pool, std::move(supplied));
  teskar::recover_pool(*pool);
  return pool;
}

inline std::string file_name(std::size_t d, std::size_t f) {
  return "dir" + std::to_string(d) + "/file-" + std::to_string(d * kFilesPerDirectory + f);
}

// 100,000 files in the checkpoint, then 8,000 records: new files created
// and checkpointed files resized, alternately.
inline void build_large_pool(const std::vector<std::filesystem::path>& paths) {
  teskar::format_pool(6, paths, kMemberSize);
  auto pool = open_unflushed(paths);
  for (std::size_t d = 0; d < kDirectories; ++d) {
    teskar::create_directory(*pool, "dir" + std::to_string(d), 0);
    for (std::size_t f = 0; f < kFilesPerDirectory; ++f) teskar::create_file(*pool, file_name(d, f), 0);
  }
  {
    std::lock_guard guard(pool->lock);
    teskar::write_checkpoint(*pool);
  }
  for (std::size_t i = 0; i < kLargePoolJournalRecords / 2; ++i) {
    teskar::create_file(*pool, "new-" + std::to_string(i), 0);
    teskar::resize_file(*pool, file_name(i % kDirectories, i % kFilesPerDirectory), 4096 + i);
  }
}

}  // namespace teskar::bench
