#pragma once
// The disk I/O of a pool's commits and data writes, replayed on plain sparse
// files of the members' size in the same folder as the pool, so that a
// benchmark can report the pool against the limit the disk sets for the same
// pattern in the same run.
//   - A commit, per member: a record block and an end marker block at a
//     journal offset that advances one block per commit, then a data-only
//     flush.
//   - A small write's data, on one member: the data block and the block of
//     its checksum page, then a data-only flush.
// Replayed two ways: one thread per member, all members at once, no member
// starting a step before every member has finished the one before (what the
// pool does), and member after member from one thread.

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_folder.h"
#include "platform/files/file.h"

namespace teskar::bench {

inline constexpr std::uint64_t kPlainMemberSize = 384ull << 20;
inline constexpr std::size_t kPlainBlock = 4096;

// One step of the pattern for member `member`'s file and item `i`; false
// when a write or flush failed.
using PlainStep = std::function<bool(std::size_t member, platform::File& file, std::size_t i)>;

inline bool plain_commit(platform::File& file, std::size_t i) {
  static const std::vector<std::uint8_t> record(kPlainBlock, 0x5A), marker(kPlainBlock, 0);
  const std::uint64_t position = 0x2000 + i * kPlainBlock;
  return file.write_at(position, record).error == 0 && file.write_at(position + kPlainBlock, marker).error == 0 &&
         file.flush().ok();
}

inline bool plain_small_write(platform::File& file, std::size_t i) {
  static const std::vector<std::uint8_t> data(kPlainBlock, 0xA5), page(kPlainBlock, 0x3C);
  const std::uint64_t data_at = (256ull << 20) + i * kPlainBlock;
  const std::uint64_t page_at = (383ull << 20) + (i % 2) * kPlainBlock;
  return file.write_at(data_at, data).error == 0 && file.write_at(page_at, page).error == 0 && file.flush().ok();
}

// Fresh sparse files of the members' size, named `<prefix><k>` in `folder`.
inline std::vector<platform::File> plain_member_files(const std::filesystem::path& folder, const std::string& prefix,
                                                      std::size_t members) {
  std::vector<platform::File> files(members);
  for (std::size_t k = 0; k < members; ++k) {
    const auto path = folder / (prefix + std::to_string(k));
    if (!platform::File::open(path, platform::OpenMode::CreateNewExclusive, files[k]).ok() ||
        !files[k].resize(kPlainMemberSize).ok() || !files[k].flush(true).ok()) {
      throw std::runtime_error("cannot create baseline file " + path.string());
    }
  }
  return files;
}

// Items per second with `steps` run for every item, member after member
// from one thread.
inline double sequential_items_per_second(std::vector<platform::File>& files, std::size_t items,
                                          const std::vector<PlainStep>& steps) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < items; ++i) {
    for (const PlainStep& step : steps) {
      for (std::size_t k = 0; k < files.size(); ++k) {
        if (!step(k, files[k], i)) throw std::runtime_error("baseline write or flush failed");
      }
    }
  }
  return static_cast<double>(items) / seconds_since(start);
}

// The same from one thread per member; every step ends when all members
// have finished it.
inline double parallel_items_per_second(std::vector<platform::File>& files, std::size_t items,
                                        const std::vector<PlainStep>& steps) {
  std::barrier step_done(static_cast<std::ptrdiff_t>(files.size()));
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (std::size_t k = 0; k < files.size(); ++k) {
      threads.emplace_back([&, k] {
        for (std::size_t i = 0; i < items; ++i) {
          for (const PlainStep& step : steps) {
            if (!step(k, files[k], i)) failed = true;
            step_done.arrive_and_wait();
          }
        }
      });
    }
  }
  const double rate = static_cast<double>(items) / seconds_since(start);
  if (failed) throw std::runtime_error("baseline write or flush failed");
  return rate;
}

}  // namespace teskar::bench
