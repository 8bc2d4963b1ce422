// teskar-scrub-lock-bench SECONDS MEMBER...: the delay the sliced scrub adds
// to a reader's requests inside one process, where neither FUSE nor other
// processes stand between them: a reader thread reads 4 KiB at random
// offsets of every file through the library for SECONDS, alone and then
// while scrubs of the pool run one after another on a second thread, and
// each run prints "reads N max_ms M p999_ms P". Each read takes the pool's
// mutex, as every request of a mount does, so what the scrub adds is the
// time a read waits for one slice. bench/online_scrub_bench.sh runs it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/files/file_io.h"
#include "lib/files/queries.h"
#include "lib/files/sliced_scrub.h"
#include "lib/layout/pool.h"
#include "lib/layout/pool_open.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string reader_run(teskar::Pool& pool, double seconds) {
  std::vector<teskar::FileInfo> files;
  for (const teskar::FileInfo& f : teskar::list_files(pool)) {
    if (f.kind == teskar::EntryKind::File && f.size >= 4096) files.push_back(f);
  }
  if (files.empty()) return "no file of 4 KiB or more";
  std::mt19937_64 random(11);
  teskar::Bytes buffer(4096);
  std::vector<double> latencies;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const teskar::FileInfo& f = files[random() % files.size()];
    const std::uint64_t offset = random() % (f.size / 4096) * 4096;
    const auto t0 = Clock::now();
    teskar::read_file(pool, f.path, offset, buffer);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(latencies.begin(), latencies.end());
  char text[128];
  std::snprintf(text, sizeof text, "reads %zu max_ms %.2f p999_ms %.3f", latencies.size(), latencies.back(),
                latencies[latencies.size() * 999 / 1000]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "Usage: teskar-scrub-lock-bench <seconds> <member.img> <member.img> [...]\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const std::vector<std::filesystem::path> members(argv + 2, argv + argc);
  const auto pool = teskar::open_v6_images(members, teskar::PoolAccess::ExclusiveReadOnly);
  std::printf("reader alone:         %s\n", reader_run(*pool, seconds).c_str());
  std::atomic<bool> stop = false;
  std::atomic<int> scrubs = 0;
  std::thread scrubber([&] {
    while (!stop) {
      teskar::SlicedScrub scrub(*pool);
      while (!stop && scrub.step({})) {
      }
      ++scrubs;
    }
  });
  const std::string beside = reader_run(*pool, seconds);
  stop = true;
  scrubber.join();
  std::printf("reader beside scrubs: %s (%d scrubs)\n", beside.c_str(), scrubs.load());
  return 0;
}
