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
#include <chrono>
#include <string>

#include "bench/bench_folder.h"
#include "bench/plain_io_pattern.h"
#include "lib/files/namespace_operations.h"
#include "lib/layout/format_pool.h"
#include "lib/layout/pool_open.h"

namespace {

using teskar::bench::BenchFolder;

constexpr std::size_t kCommitsPerRound = 512;  // create-delete pairs: half as many
constexpr int kRounds = 3;

const std::vector<teskar::bench::PlainStep> kCommitSteps = {
    [](std::size_t, teskar::platform::File& file, std::size_t i) { return teskar::bench::plain_commit(file, i); }};

double pool_commits_per_second(teskar::Pool& pool, std::size_t commits, int round) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < commits / 2; ++i) {
    std::string name = teskar::bench::numbered("r", static_cast<std::size_t>(round), "-");
    name += std::to_string(i);
    teskar::create_file(pool, name, 0);
    teskar::delete_entry(pool, name);
  }
  return static_cast<double>(commits) / teskar::bench::seconds_since(start);
}

void BM_commit_compare(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  BenchFolder folder("teskar-commit-bench");
  std::vector<std::filesystem::path> paths;
  for (std::size_t k = 0; k < members; ++k) paths.push_back(folder / teskar::bench::numbered("m", k));
  teskar::format_pool(6, paths, teskar::bench::kPlainMemberSize);
  auto pool = teskar::open_v6_images(paths, teskar::PoolAccess::ReadWrite);

  double best_sequential = 0, best_parallel = 0, best_pool = 0;
  for (auto _ : state) {
    // Rounds alternate so that all see the same state of the disk; the pool's
    // journal moves on through its epoch as the baseline's offsets do.
    for (int round = 0; round < kRounds; ++round) {
      auto files = teskar::bench::plain_member_files(
          folder.path(), teskar::bench::numbered("plain", static_cast<std::size_t>(round), "-"), members);
      best_sequential = std::max(best_sequential,
                                 teskar::bench::sequential_items_per_second(files, kCommitsPerRound, kCommitSteps));
      best_pool = std::max(best_pool, pool_commits_per_second(*pool, kCommitsPerRound, round));
      best_parallel =
          std::max(best_parallel, teskar::bench::parallel_items_per_second(files, kCommitsPerRound, kCommitSteps));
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
