// CRC-64/XZ throughput of our crc64_xz against ISA-L called directly and
// liblzma, on the same buffers in the same run. Each benchmark reports bytes
// per second; the ratio counters compare ours with the two baselines
// measured just before it on the same buffer size.

#include <benchmark/benchmark.h>
#include <isa-l/crc64.h>
#include <lzma.h>

#include <chrono>
#include <random>

#include "lib/core/checksum.h"

namespace {

teskar::Bytes random_buffer(std::size_t size) {
  teskar::Bytes b(size);
  std::mt19937_64 rng(42);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

template <typename F>
double measure_bytes_per_second(const teskar::Bytes& buffer, F&& crc) {
  // A fixed amount of work, timed directly, so that the ratios compare runs of
  // equal length made back to back.
  const std::size_t rounds = std::max<std::size_t>(1, (512u << 20) / buffer.size());
  std::uint64_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rounds; ++i) {
    benchmark::ClobberMemory();  // liblzma's CRC is declared pure: keep it in the loop
    sink ^= crc(buffer);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  benchmark::DoNotOptimize(sink);
  return static_cast<double>(rounds * buffer.size()) / took.count();
}

std::uint64_t ours(const teskar::Bytes& b) { return teskar::crc64_xz(b); }
std::uint64_t isal(const teskar::Bytes& b) { return crc64_ecma_refl(0, b.data(), b.size()); }
std::uint64_t lzma(const teskar::Bytes& b) { return lzma_crc64(b.data(), b.size(), 0); }

template <std::uint64_t (*Crc)(const teskar::Bytes&)>
void BM_crc(benchmark::State& state) {
  const teskar::Bytes buffer = random_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::ClobberMemory();
    benchmark::DoNotOptimize(Crc(buffer));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Runs the three side by side and reports the throughputs and the ratios of
// ours to ISA-L (target >= 0.9) and to liblzma (target >= 4).
void BM_crc_compare(benchmark::State& state) {
  const teskar::Bytes buffer = random_buffer(static_cast<std::size_t>(state.range(0)));
  double ours_bps = 0, isal_bps = 0, lzma_bps = 0;
  for (auto _ : state) {
    isal_bps = measure_bytes_per_second(buffer, isal);
    lzma_bps = measure_bytes_per_second(buffer, lzma);
    ours_bps = measure_bytes_per_second(buffer, ours);
  }
  state.counters["ours_GBps"] = ours_bps / 1e9;
  state.counters["isal_GBps"] = isal_bps / 1e9;
  state.counters["lzma_GBps"] = lzma_bps / 1e9;
  state.counters["ours_vs_isal"] = ours_bps / isal_bps;
  state.counters["ours_vs_lzma"] = ours_bps / lzma_bps;
}

}  // namespace

BENCHMARK(BM_crc<ours>)->Name("crc/crc64_xz")->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc<isal>)->Name("crc/isal_crc64_ecma_refl")->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc<lzma>)->Name("crc/lzma_crc64")->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc_compare)->Name("crc/compare")->Arg(4096)->Arg(1 << 20)->Iterations(3)->Unit(benchmark::kMillisecond);
