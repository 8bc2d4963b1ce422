// Open time of a v6 pool whose checkpoint holds 100,000 files (100
// directories of 1,000) and whose journal holds 8,000 records behind it, and
// the file table's memory per file.
//
// The pool is built as bench/large_pool.h says.
// Memory is given two ways: the heap growth over the open (mallinfo2, all of
// the open pool's state) and a count of the table's own bytes (map nodes and
// heap-held strings of the file table and the file-ID index).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "bench/bench_folder.h"
#include "bench/large_pool.h"
#include "lib/layout/pool_open.h"

namespace {

using teskar::bench::BenchFolder;
using Clock = std::chrono::steady_clock;

using teskar::bench::build_large_pool;

constexpr int kOpens = 3;

std::size_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// Bytes of the file table and the file-ID index: one red-black tree node
// (32 bytes of links and colour) per entry plus its value, plus every string
// that lives on the heap.
std::size_t table_bytes(const teskar::Pool& pool) {
  constexpr std::size_t kNodeLinks = 32;
  std::size_t bytes = 0;
  for (const auto& [key, entry] : pool.files) {
    bytes += kNodeLinks + sizeof(std::pair<const std::string, teskar::FileEntry>);
    bytes += heap_bytes(key) + heap_bytes(entry.path);
  }
  for (const auto& [id, path] : pool.ids) {
    bytes += kNodeLinks + sizeof(std::pair<const std::uint64_t, std::string>) + heap_bytes(path);
  }
  return bytes;
}

void BM_open_large_pool(benchmark::State& state) {
  BenchFolder folder("teskar-open-bench");
  const std::vector<std::filesystem::path> paths = {folder / "m0.img", folder / "m1.img"};
  const auto build_start = Clock::now();
  build_large_pool(paths);
  const double build_seconds = std::chrono::duration<double>(Clock::now() - build_start).count();

  double best = 1e9;
  std::size_t files = 0, table = 0, replayed = 0;
  double heap_per_file = 0;
  for (auto _ : state) {
    for (int i = 0; i < kOpens; ++i) {
      const std::size_t heap_before = mallinfo2().uordblks;
      const auto start = Clock::now();
      auto pool = teskar::open_v6_images(paths, teskar::PoolAccess::ReadWrite);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
      files = pool->files.size();
      heap_per_file = static_cast<double>(mallinfo2().uordblks - heap_before) / static_cast<double>(files);
      table = table_bytes(*pool);
      replayed = (pool->journal_position - teskar::journal_epoch_offset(*pool->geometry, pool->epoch)) / 4096;
    }
  }
  state.counters["open_s"] = best;
  state.counters["files"] = static_cast<double>(files);
  state.counters["records_replayed"] = static_cast<double>(replayed);
  state.counters["files_per_s"] = static_cast<double>(files) / best;
  state.counters["heap_B_per_file"] = heap_per_file;
  state.counters["table_B_per_file"] = static_cast<double>(table) / static_cast<double>(files);
  state.counters["build_s"] = build_seconds;
}

}  // namespace

BENCHMARK(BM_open_large_pool)
    ->Name("open/100k_files_8k_records")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
