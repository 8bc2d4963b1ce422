// teskar-raw-bench: sequential transfers through RawVolume, for
// bench/raw_bench.sh. Writes or reads `MiB` mebibytes from member offset 0 in
// 1 MiB pieces (a write is followed by its durable flush, as the journal and
// data path commit) and prints the elapsed seconds.
// Usage: teskar-raw-bench write|read <by-partuuid path> <disk GUID> <partition GUID> <MiB>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "lib/raw/raw_volume.h"

int main(int argc, char** argv) {
  if (argc != 6 || (std::strcmp(argv[1], "write") != 0 && std::strcmp(argv[1], "read") != 0)) {
    std::fprintf(stderr, "usage: teskar-raw-bench write|read <path> <disk GUID> <partition GUID> <MiB>\n");
    return 2;
  }
  try {
    teskar::RawVolume volume({argv[2], argv[3], argv[4]});
    const std::uint64_t piece = 1 << 20;
    const std::uint64_t total = std::stoull(argv[5]) * piece;
    std::vector<std::uint8_t> buffer(piece);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const bool writing = std::strcmp(argv[1], "write") == 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t at = 0; at < total; at += piece) {
      if (writing) {
        volume.write(at, buffer.data(), piece);
        volume.flush();
      } else {
        volume.read(at, buffer.data(), piece);
      }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", elapsed.count());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "teskar-raw-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
