// teskar-small-files-bench: small files created through a mounted pool, for
// bench/fuse_bench.sh. Each file is created, given 4 KiB in one write and
// closed, as a program saving a small file does; on a pool mounted without
// the writeback cache that is two commits and one data flush. The same I/O
// is replayed on plain files of the members' size in a scratch folder on the
// pool's disk (bench/plain_io_pattern.h), in rounds that alternate with the
// pool's so that all see the same state of the disk. Prints the best rates
// in files per second and the pool's ratio to each replay.
// Usage: teskar-small-files-bench <folder in the mount> <scratch folder> <members> <files per round>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/plain_io_pattern.h"
#include "lib/files/file_io.h"
#include "lib/files/namespace_operations.h"
#include "lib/layout/format_pool.h"
#include "lib/layout/pool_open.h"

namespace {

namespace bench = teskar::bench;
constexpr int kRounds = 3;


double mount_files_per_second(const std::filesystem::path& folder, std::size_t files) {
  std::filesystem::create_directory(folder);
  const std::string block(bench::kPlainBlock, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < files; ++i) {
    std::ofstream out(folder / bench::numbered("f", i), std::ios::binary);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write a file in " + folder.string());
  }
  return static_cast<double>(files) / bench::seconds_since(start);
}

// The same files made through the library on a pool of its own, without
// the mount: what the pool costs before FUSE adds its requests.
double library_files_per_second(teskar::Pool& pool, std::size_t round, std::size_t files) {
  const std::vector<std::uint8_t> block(bench::kPlainBlock, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < files; ++i) {
    std::string name = bench::numbered("r", round, "-f");
    name += std::to_string(i);
    teskar::create_file(pool, name, 0);
    teskar::write_file(pool, name, 0, block);
  }
  return static_cast<double>(files) / bench::seconds_since(start);
}

// Per file: the create's commit, the data on member 0, the write's commit.
const std::vector<bench::PlainStep> kSmallFileSteps = {
    [](std::size_t, teskar::platform::File& file, std::size_t i) { return bench::plain_commit(file, 2 * i); },
    [](std::size_t member, teskar::platform::File& file, std::size_t i) {
      return member != 0 || bench::plain_small_write(file, i);
    },
    [](std::size_t, teskar::platform::File& file, std::size_t i) { return bench::plain_commit(file, 2 * i + 1); },
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: teskar-small-files-bench <folder in the mount> <scratch folder> <members> <files per round>\n");
    return 2;
  }
  try {
    const std::filesystem::path mount_folder = argv[1], scratch = argv[2];
    const auto members_count = [](const char* text) { return static_cast<std::size_t>(std::stoul(text)); };
    const std::size_t member_count = members_count(argv[3]);
    const auto files = static_cast<std::size_t>(std::stoul(argv[4]));
    std::vector<std::filesystem::path> members;
    for (std::size_t k = 0; k < member_count; ++k) members.push_back(scratch / bench::numbered("pool", k));
    teskar::format_pool(6, members, bench::kPlainMemberSize);
    auto pool = teskar::open_v6_images(members, teskar::PoolAccess::ReadWrite);
    double best_mount = 0, best_library = 0, best_parallel = 0, best_sequential = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = bench::numbered("round", static_cast<std::size_t>(round));
      auto plain =
          bench::plain_member_files(scratch, bench::numbered("plain", static_cast<std::size_t>(round)), member_count);
      best_sequential = std::max(best_sequential, bench::sequential_items_per_second(plain, files, kSmallFileSteps));
      best_mount = std::max(best_mount, mount_files_per_second(mount_folder / name, files));
      best_library = std::max(best_library, library_files_per_second(*pool, static_cast<std::size_t>(round), files));
      best_parallel = std::max(best_parallel, bench::parallel_items_per_second(plain, files, kSmallFileSteps));
    }
    std::printf("library %.0f files/s (ratio %.2f, %.2f)\n", best_library, best_library / best_parallel,
                best_library / best_sequential);
    std::printf("mount %.0f files/s; plain I/O one thread per member %.0f/s (ratio %.2f), member after member %.0f/s "
                "(ratio %.2f)\n",
                best_mount, best_parallel, best_mount / best_parallel, best_sequential, best_mount / best_sequential);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "teskar-small-files-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
