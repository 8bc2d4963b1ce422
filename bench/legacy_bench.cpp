// Version 3 pools.
//
// Sequential write: 256 MiB written in 1 MiB writes through the library to a
// new two-member v3 pool, next to the limit the disk sets in the same run:
// the same bytes written with one pwrite and one data-only flush per MiB to
// a plain file in the same folder. Reports both rates in MiB/s and their
// ratio (target >= 0.75): an append-only write reads nothing back and
// computes no checksum, so it costs the data, one flush and one commit.
// The commit flushes every member in turn, so a two-member pool flushes
// three times per MiB to the baseline's once: where a flush costs a fixed
// few milliseconds whatever it carries (as on a virtual disk), that bounds
// the ratio near one third; where flushing is cheap next to moving a MiB,
// the data write dominates both.
//
// Open: a v3 pool whose journal holds 4,000 and 16,000 records (creates and
// one-block writes), opened three times each; reports the best wall and
// processor time of each and the growth of the processor time against
// linear ((t16000 / t4000) / 4; 1.0 is linear). The pools are built through the library over devices whose
// flushes do nothing, so that building takes seconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "bench/bench_folder.h"
#include "bench/unflushed_image.h"
#include "lib/files/file_io.h"
#include "lib/files/namespace_operations.h"
#include "lib/journal/legacy_open.h"
#include "lib/layout/legacy_format.h"
#include "platform/files/file.h"

namespace {

using teskar::bench::BenchFolder;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kWriteTotal = 256 * kMiB;
constexpr std::uint64_t kMemberSize = 256 * kMiB;  // 128 MiB of data each: two hold the 256 MiB exactly
constexpr int kRounds = 2;
constexpr int kOpens = 3;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::vector<std::uint8_t> sample_data() {
  std::vector<std::uint8_t> data(kMiB);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return data;
}

double plain_mib_per_second(const BenchFolder& folder, int round, const std::vector<std::uint8_t>& data) {
  teskar::platform::File file;
  check(teskar::platform::File::open(folder / teskar::bench::numbered("plain", static_cast<std::size_t>(round)),
                                     teskar::platform::OpenMode::CreateNewExclusive, file)
            .ok(),
        "cannot create baseline file");
  check(file.flush(true).ok(), "cannot flush baseline file");
  const auto start = Clock::now();
  for (std::uint64_t offset = 0; offset < kWriteTotal; offset += kMiB) {
    check(file.write_at(offset, data).error == 0, "baseline write failed");
    check(file.flush().ok(), "baseline flush failed");
  }
  return static_cast<double>(kWriteTotal / kMiB) / teskar::bench::seconds_since(start);
}

double pool_mib_per_second(const BenchFolder& folder, int round, const std::vector<std::uint8_t>& data) {
  const std::vector<std::filesystem::path> paths{folder / teskar::bench::numbered("a", static_cast<std::size_t>(round)),
                                                 folder / teskar::bench::numbered("b", static_cast<std::size_t>(round))};
  teskar::format_v3_images(paths, kMemberSize);
  const auto pool = teskar::open_v3_images(paths);
  teskar::create_file(*pool, "f", 0);
  const auto start = Clock::now();
  for (std::uint64_t offset = 0; offset < kWriteTotal; offset += kMiB) {
    check(teskar::write_file(*pool, "f", offset, data) == kMiB, "pool write was short");
  }
  const double rate = static_cast<double>(kWriteTotal / kMiB) / teskar::bench::seconds_since(start);
  for (const auto& path : paths) std::filesystem::remove(path);
  return rate;
}

void BM_v3_sequential_write(benchmark::State& state) {
  BenchFolder folder("teskar-legacy-bench");
  const std::vector<std::uint8_t> data = sample_data();
  double best_plain = 0, best_pool = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      best_plain = std::max(best_plain, plain_mib_per_second(folder, round, data));
      std::filesystem::remove(folder / teskar::bench::numbered("plain", static_cast<std::size_t>(round)));
      best_pool = std::max(best_pool, pool_mib_per_second(folder, round, data));
    }
  }
  state.counters["pool_MiB_per_s"] = best_pool;
  state.counters["plain_MiB_per_s"] = best_plain;
  state.counters["pool_vs_plain"] = best_pool / best_plain;
}

// A v3 pool whose journal holds `records` records: pairs of a create and a
// one-block write.
std::vector<std::filesystem::path> pool_with_records(const BenchFolder& folder, std::size_t records) {
  const std::vector<std::filesystem::path> paths{folder / teskar::bench::numbered("r", records, "a"),
                                                 folder / teskar::bench::numbered("r", records, "b")};
  teskar::format_v3_images(paths, kMemberSize);
  std::vector<std::unique_ptr<teskar::MemberDevice>> devices;
  for (const auto& path : paths) devices.push_back(std::make_unique<UnflushedImage>(path));
  const auto pool = teskar::open_legacy_pool(3, std::move(devices));
  const std::vector<std::uint8_t> block(4096, 0x5A);
  for (std::size_t i = 0; i < records / 2; ++i) {
    const std::string name = teskar::bench::numbered("f", i);
    teskar::create_file(*pool, name, 0);
    teskar::write_file(*pool, name, 0, block);
  }
  return paths;
}

struct OpenTimes {
  double wall_ms = 1e300;
  double cpu_ms = 1e300;  // the process's processor time: unaffected by waiting for a shared processor
};

OpenTimes best_open_times(const std::vector<std::filesystem::path>& paths) {
  OpenTimes best;
  for (int i = 0; i < kOpens; ++i) {
    const auto start = Clock::now();
    const std::clock_t cpu_start = std::clock();
    const auto pool = teskar::open_v3_images(paths);
    best.cpu_ms = std::min(best.cpu_ms, 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
    best.wall_ms = std::min(best.wall_ms, teskar::bench::seconds_since(start) * 1000);
    check(pool->next_sequence > 1, "the pool opened empty");
  }
  return best;
}

void BM_v3_open(benchmark::State& state) {
  BenchFolder folder("teskar-legacy-open-bench");
  const auto small = pool_with_records(folder, 4000);
  const auto large = pool_with_records(folder, 16000);
  OpenTimes small_times, large_times;
  for (auto _ : state) {
    small_times = best_open_times(small);
    large_times = best_open_times(large);
  }
  state.counters["open_ms_4000_records"] = small_times.wall_ms;
  state.counters["open_ms_16000_records"] = large_times.wall_ms;
  state.counters["open_cpu_ms_4000_records"] = small_times.cpu_ms;
  state.counters["open_cpu_ms_16000_records"] = large_times.cpu_ms;
  state.counters["growth_vs_linear"] = large_times.cpu_ms / small_times.cpu_ms / 4;
}

}  // namespace

BENCHMARK(BM_v3_sequential_write)
    ->Name("legacy/v3_sequential_write_vs_pwrite")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_v3_open)->Name("legacy/v3_open_4000_and_16000_records")->Iterations(1)->Unit(benchmark::kMillisecond);
