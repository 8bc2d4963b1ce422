// teskar-check's time on a v6 pool of 100,000 files with 8,000 journal
// records: the whole inspection, its structural analysis alone (all that an
// inspection did before it also proved that the library opens the pool), and
// as the baseline of the same run the library's exclusive read-only open
// alone. Both parts are linear in the metadata, so the inspection should cost
// about the structural analysis plus one open.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "bench/bench_folder.h"
#include "bench/large_pool.h"
#include "lib/layout/pool_open.h"
#include "tools/check/check_command.h"
#include "tools/check/member_summary.h"
#include "tools/check/pool_analysis.h"

namespace {

using teskar::bench::BenchFolder;
using Clock = std::chrono::steady_clock;
using Paths = std::vector<std::filesystem::path>;

template <typename Work>
double seconds_of(Work&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void analyse_structure(const Paths& paths) {
  std::vector<teskar::check::MemberSummary> members;
  for (const auto& p : paths) {
    members.push_back(teskar::check::read_member_summary(
        teskar::check::CheckerMember::open(p.string(), teskar::check::MemberAccess::ReadOnly)));
  }
  teskar::check::analyse_pool_silently(members);
}

void inspect(const Paths& paths) {
  std::ostringstream out, err;
  const int code = teskar::check::run({paths[0].string(), paths[1].string()}, out, err);
  if (code != teskar::check::kExitClean) throw std::runtime_error("inspection failed: " + err.str());
}

void BM_check_large_pool(benchmark::State& state) {
  BenchFolder folder("teskar-check-bench");
  const Paths paths = {folder / "m0.img", folder / "m1.img"};
  teskar::bench::build_large_pool(paths);
  double open = 1e9, structure = 1e9, check = 1e9;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      open = std::min(open, seconds_of([&] { teskar::open_v6_images(paths, teskar::PoolAccess::ExclusiveReadOnly); }));
      structure = std::min(structure, seconds_of([&] { analyse_structure(paths); }));
      check = std::min(check, seconds_of([&] { inspect(paths); }));
    }
  }
  state.counters["check_s"] = check;
  state.counters["structural_s"] = structure;
  state.counters["library_open_s"] = open;
  state.counters["check_per_open"] = check / open;
  state.counters["check_per_structural"] = check / structure;
}

}  // namespace

BENCHMARK(BM_check_large_pool)->Name("check/100k_files_8k_records")->Iterations(1)->Unit(benchmark::kMillisecond);
