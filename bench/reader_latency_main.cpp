// teskar-reader-latency FILE SECONDS: reads 4 KiB blocks at random offsets
// of FILE for SECONDS seconds, each read sent to the file system (O_DIRECT;
// where the file system refuses it, the file's cached pages are dropped
// before every read), and prints "reads N max_ms M p99_ms P mean_ms A".
// bench/online_scrub_bench.sh runs it alone and beside an online scrub.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: teskar-reader-latency <file> <seconds>\n");
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  bool direct = true;
  int fd = ::open(argv[1], O_RDONLY | O_DIRECT);
  if (fd < 0) {
    direct = false;
    fd = ::open(argv[1], O_RDONLY);
  }
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  struct stat st {};
  ::fstat(fd, &st);
  const auto blocks = static_cast<std::uint64_t>(st.st_size) / 4096;
  if (blocks == 0) return 1;
  void* buffer = nullptr;
  if (::posix_memalign(&buffer, 4096, 4096) != 0) return 1;
  std::mt19937_64 random(7);
  std::vector<double> latencies;
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const auto offset = static_cast<off_t>(random() % blocks * 4096);
    if (!direct) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    const auto t0 = Clock::now();
    if (::pread(fd, buffer, 4096, offset) != 4096) {
      std::perror("pread");
      return 1;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(latencies.begin(), latencies.end());
  double sum = 0;
  for (double l : latencies) sum += l;
  std::printf("reads %zu max_ms %.2f p99_ms %.2f mean_ms %.3f%s\n", latencies.size(), latencies.back(),
              latencies[latencies.size() * 99 / 100], sum / static_cast<double>(latencies.size()),
              direct ? "" : " (page cache dropped before each read)");
  std::free(buffer);
  ::close(fd);
  return 0;
}
