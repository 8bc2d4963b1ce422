#pragma once
// A pool of image members whose files lie on known members, for tests of
// what survives when members are lost: made and filled through the library,
// closed again, and then used by the test as it likes.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/files/file_io.h"
#include "lib/files/namespace_operations.h"
#include "lib/layout/format_pool.h"
#include "lib/layout/pool.h"
#include "lib/layout/pool_open.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/temp_dir.h"

namespace teskar::testing {

using Paths = std::vector<std::filesystem::path>;

constexpr std::uint64_t kMemberSize = 512ull << 20;  // valid for v4 to v7
constexpr std::uint64_t kMiB = 1 << 20;

inline Bytes pattern(std::size_t length, std::uint8_t seed) {
  Bytes bytes(length);
  for (std::size_t k = 0; k < length; ++k) bytes[k] = static_cast<std::uint8_t>(seed + k * 7 + k / 4096);
  return bytes;
}

inline std::unique_ptr<Pool> open_complete(std::uint32_t version, const Paths& paths, PoolAccess access) {
  if (version == 4) return open_v4_images(paths, access);
  if (version == 5) return open_v5_images(paths, access);
  if (version == 7) return open_v7_images(paths, access);
  return open_v6_images(paths, access);
}

// What a file is and where its data lies.
struct PlacedFile {
  Bytes content;
  std::map<std::uint64_t, Extent> extents;
};

// A pool whose files lie on every member, one of them on two: one file more
// than there are members ("a", "b", ...) takes one MiB each on the members in
// turn, then "a" grows by one MiB on another member than its first (its data
// no longer ends at its member's tail). "hole" has a size and no data, "empty"
// neither.
struct PlacedPool {
  PlacedPool(std::uint32_t version, std::size_t count) : version(version) {
    for (std::size_t i = 0; i < count; ++i) paths.push_back(dir / ("m" + std::to_string(i) + ".img"));
    format_pool(version, paths, kMemberSize);
    auto pool = open_complete(version, paths, PoolAccess::ReadWrite);
    std::uint8_t seed = 1;
    for (std::size_t k = 0; k <= count; ++k) {
      const std::string name(1, static_cast<char>('a' + k));
      create_file(*pool, name, 0);
      write_file(*pool, name, 0, pattern(kMiB, seed++));
    }
    write_file(*pool, "a", kMiB, pattern(kMiB, seed++));
    create_file(*pool, "hole", 0);
    resize_file(*pool, "hole", 3 * kMiB);
    create_file(*pool, "empty", 0);
    for (const auto& [path, entry] : pool->files) {
      Bytes content(entry.size);
      read_file(*pool, path, 0, content);
      files[path] = {content, entry.extents};
    }
  }

  // Member indices that hold bytes of `path`, in logical order of the data.
  std::vector<std::uint8_t> members_of(const std::string& path) const {
    std::vector<std::uint8_t> members;
    for (const auto& [offset, extent] : files.at(path).extents) members.push_back(extent.member);
    return members;
  }

  // The first member of `missing` that holds bytes of `path`, in logical
  // order of the data: the one a read of the whole file names.
  std::optional<std::uint8_t> first_missing(const std::string& path, const std::set<std::uint8_t>& missing) const {
    for (std::uint8_t member : members_of(path)) {
      if (missing.contains(member)) return member;
    }
    return std::nullopt;
  }

  // The bytes of `path` that lay on the members `missing`.
  std::uint64_t lost_bytes(const std::string& path, const std::set<std::uint8_t>& missing) const {
    std::uint64_t lost = 0;
    for (const auto& [offset, extent] : files.at(path).extents) lost += missing.contains(extent.member) ? extent.length : 0;
    return lost;
  }

  std::map<std::filesystem::path, FileFingerprint> fingerprints() const {
    std::map<std::filesystem::path, FileFingerprint> prints;
    for (const auto& path : paths) {
      if (std::filesystem::exists(path)) prints[path] = fingerprint(path);
    }
    return prints;
  }

  // Deletes the images of `missing`: the members are gone.
  void lose(const std::set<std::uint8_t>& missing) {
    for (std::uint8_t i : missing) std::filesystem::remove(paths[i]);
  }

  TempDir dir;
  std::uint32_t version;
  Paths paths;
  std::map<std::string, PlacedFile> files;
};

}  // namespace teskar::testing
