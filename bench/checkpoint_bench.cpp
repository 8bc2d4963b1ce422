// Checkpoint encoding and loading over a table of 100,000 files with one
// extent each, for v4 (no metadata or checksum roots) and v6. Each benchmark
// reports files per second.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>

#include "lib/journal/checkpoint.h"
#include "lib/journal/testing/test_pool.h"

namespace {

constexpr std::size_t kFiles = 100000;
constexpr std::uint64_t kMemberSize = 1ull << 30;  // room for 50,000 blocks per member
constexpr std::uint64_t kFileTime = 133500000000000000;

// Two members; file i holds one block on member i mod 2, packed from the
// data start, and in v6 every group holding a block has a checksum root.
std::unique_ptr<teskar::Pool> make_table(std::uint32_t version) {
  auto pool = teskar::testing::make_test_pool(version, 2);
  const teskar::PoolGeometry& g = *pool->geometry;
  for (auto& member : pool->members) member->size = kMemberSize;
  for (std::size_t i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%07zu", i);
    teskar::FileEntry& e = pool->files[name];
    e.path = name;
    e.size = g.block_size;
    const auto member = static_cast<std::uint8_t>(i % 2);
    const std::uint64_t physical = g.data_start + (i / 2) * g.block_size;
    e.extents[0] = teskar::Extent{0, physical, g.block_size, member};
    if (version == 6) {
      e.file_id = pool->next_file_id++;
      e.attributes = 0x80;
      e.creation_time = e.last_access_time = e.last_write_time = e.change_time = kFileTime;
      pool->space[member].checksum_roots[(i / 2) / teskar::kBlocksPerGroup] = {0, i};
    }
  }
  for (auto& space : pool->space) space.data_tail = g.data_start + kFiles / 2 * g.block_size;
  pool->root.creation_time = kFileTime;
  return pool;
}

void report_files(benchmark::State& state) {
  state.counters["files"] =
      benchmark::Counter(static_cast<double>(kFiles * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EncodeCheckpoint(benchmark::State& state) {
  const auto pool = make_table(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    teskar::Bytes payload = teskar::encode_checkpoint(*pool);
    benchmark::DoNotOptimize(payload.data());
  }
  report_files(state);
}

void BM_LoadCheckpoint(benchmark::State& state) {
  const auto version = static_cast<std::uint32_t>(state.range(0));
  const teskar::Bytes payload = teskar::encode_checkpoint(*make_table(version));
  for (auto _ : state) {
    state.PauseTiming();
    auto pool = teskar::testing::make_test_pool(version, 2);
    for (auto& member : pool->members) member->size = kMemberSize;
    state.ResumeTiming();
    teskar::load_checkpoint(*pool, payload);
    state.PauseTiming();
    // Tearing down the table is not part of loading; handing its memory back
    // lets the next load start on a tidy heap, as the one load of an open does.
    pool.reset();
    malloc_trim(0);
    state.ResumeTiming();
  }
  report_files(state);
}

}  // namespace

BENCHMARK(BM_EncodeCheckpoint)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCheckpoint)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond);
