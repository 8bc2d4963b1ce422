// Commit throughput: empty files created and deleted on a v6 pool of 2, 4 and
// 8 sparse member images, next to the limit the disk sets for the same I/O in
// the same run: per commit and member two 4096-byte writes at the journal
// position and one data-only flush, on plain sparse files in the same folder,
// replayed two ways: one thread per member, all members at once and each
// commit waiting for every member's flush (what the pool does), and member
// after member from one thread. Reports the rates in operations (commits) per
// second and the pool's ratio to each: pool_vs_parallel (target >= 0.9) and
// pool_vs_sequential (target >= 1.5 with 4 members).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "bench/bench_folder.h"
#include "lib/files/namespace_operations.h"
#include "lib/layout/format_pool.h"
#include "lib/layout/pool_open.h"
#include "platform/file.h"

namespace {

using teskar::bench::BenchFolder;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMemberSize = 384ull << 20;
constexpr std::uint64_t kJournalStart = 0x2000;
constexpr std::size_t kBlock = 4096;
constexpr std::size_t kCommitsPerRound = 512;  // create-delete pairs: half as many
constexpr int kRounds = 3;

// "<prefix><a>-<b>", built by appending (GCC 12 warns falsely about chains
// of string operator+ at -O3).
std::string numbered(const char* prefix, std::size_t a, std::size_t b) {
  std::string name = prefix;
  name += std::to_string(a);
  name += '-';
  name += std::to_string(b);
  return name;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// One member's share of commit `i` on a plain file: at a journal offset that
// advances one block per commit, a record block and an end marker block, then
// a data-only flush.
bool plain_commit(teskar::platform::File& file, std::size_t i) {
  static const std::vector<std::uint8_t> record(kBlock, 0x5A), marker(kBlock, 0);
  const std::uint64_t position = kJournalStart + i * kBlock;
  return file.write_at(position, record).error == 0 && file.write_at(position + kBlock, marker).error == 0 &&
         file.flush().ok();
}

// The I/O of `commits` commits on plain files, one per member, member by
// member from one thread.
double sequential_commits_per_second(std::vector<teskar::platform::File>& files, std::size_t commits) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < commits; ++i) {
    for (auto& file : files) check(plain_commit(file, i), "baseline write or flush failed");
  }
  return static_cast<double>(commits) / seconds_since(start);
}

// The same I/O from one thread per member, all members at once; no member
// starts a commit before every member has flushed the one before.
double parallel_commits_per_second(std::vector<teskar::platform::File>& files, std::size_t commits) {
  std::barrier commit_done(static_cast<std::ptrdiff_t>(files.size()));
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (auto& file : files) {
      threads.emplace_back([&, f = &file] {
        for (std::size_t i = 0; i < commits; ++i) {
          if (!plain_commit(*f, i)) failed = true;
          commit_done.arrive_and_wait();
        }
      });
    }
  }
  const double rate = static_cast<double>(commits) / seconds_since(start);
  check(!failed, "baseline write or flush failed");
  return rate;
}

double pool_commits_per_second(teskar::Pool& pool, std::size_t commits, int round) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < commits / 2; ++i) {
    const std::string name = numbered("r", static_cast<std::size_t>(round), i);
    teskar::create_file(pool, name, 0);
    teskar::delete_entry(pool, name);
  }
  return static_cast<double>(commits) / seconds_since(start);
}

// Fresh sparse files of the members' size for one baseline round.
std::vector<teskar::platform::File> baseline_files(const BenchFolder& folder, std::size_t members, int round) {
  std::vector<teskar::platform::File> files(members);
  for (std::size_t k = 0; k < members; ++k) {
    const auto path = folder / numbered("plain", static_cast<std::size_t>(round), k);
    check(teskar::platform::File::open(path, teskar::platform::OpenMode::CreateNewExclusive, files[k]).ok(),
          "cannot create baseline file");
    check(files[k].resize(kMemberSize).ok(), "cannot size baseline file");
    check(files[k].flush(true).ok(), "cannot flush baseline file");
  }
  return files;
}

void BM_commit_compare(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  BenchFolder folder("teskar-commit-bench");
  std::vector<std::filesystem::path> paths;
  for (std::size_t k = 0; k < members; ++k) paths.push_back(folder / numbered("m", k, 0));
  teskar::format_pool(6, paths, kMemberSize);
  auto pool = teskar::open_v6_images(paths, teskar::PoolAccess::ReadWrite);

  double best_sequential = 0, best_parallel = 0, best_pool = 0;
  for (auto _ : state) {
    // Rounds alternate so that all see the same state of the disk; the pool's
    // journal moves on through its epoch as the baseline's offsets do.
    for (int round = 0; round < kRounds; ++round) {
      auto files = baseline_files(folder, members, round);
      best_sequential = std::max(best_sequential, sequential_commits_per_second(files, kCommitsPerRound));
      best_pool = std::max(best_pool, pool_commits_per_second(*pool, kCommitsPerRound, round));
      best_parallel = std::max(best_parallel, parallel_commits_per_second(files, kCommitsPerRound));
    }
  }
  state.counters["pool_ops_per_s"] = best_pool;
  state.counters["parallel_ops_per_s"] = best_parallel;
  state.counters["sequential_ops_per_s"] = best_sequential;
  state.counters["pool_vs_parallel"] = best_pool / best_parallel;
  state.counters["pool_vs_sequential"] = best_pool / best_sequential;
}

}  // namespace

BENCHMARK(BM_commit_compare)
    ->Name("commit/create_delete_vs_plain_io")
    ->ArgName("members")
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
