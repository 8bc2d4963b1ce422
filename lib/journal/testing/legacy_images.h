#pragma once
// Legacy pools on sparse member images in a temporary folder, for tests
// that open them again and again and change their bytes in between.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/files/file_entry.h"
#include "lib/journal/legacy_open.h"
#include "lib/journal/operations.h"
#include "lib/journal/record.h"
#include "lib/layout/legacy_format.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/temp_dir.h"

namespace teskar::testing {

class LegacyImages {
 public:
  static constexpr std::uint64_t kMiB = 1 << 20;

  // A pool of `version` with `members` members (two for v1 and v2) of the
  // version's minimum size, or of `size` bytes each when given.
  LegacyImages(std::uint32_t version, std::size_t members, std::uint64_t size = 0) : version_(version) {
    for (std::size_t i = 0; i < members; ++i) paths.push_back(dir_ / ("m" + std::to_string(i) + ".img"));
    if (size == 0) size = geometry_for_version(version).min_member_size;
    if (version == 1) format_v1_images(paths[0], paths[1], size);
    if (version == 2) format_v2_images(paths[0], paths[1], size);
    if (version == 3) format_v3_images(paths, size);
  }

  std::unique_ptr<Pool> open() const {
    if (version_ == 1) return open_v1_images(paths[0], paths[1]);
    if (version_ == 2) return open_v2_images(paths[0], paths[1]);
    return open_v3_images(paths);
  }

  // `payloads` framed as consecutive records from `sequence` on, followed
  // by the end marker: what commits write into a journal area.
  Bytes records(std::uint64_t sequence, const std::vector<Bytes>& payloads) const {
    const PoolGeometry& g = geometry_for_version(version_);
    Bytes out;
    for (const Bytes& payload : payloads) {
      const Bytes unit = encode_record(sequence++, payload, g);
      out.insert(out.end(), unit.begin(), unit.end());
    }
    out.resize(out.size() + end_marker_size(g), 0);
    return out;
  }

  // Writes records and their end marker at `position` of member `k`, as
  // commits that reached only that member would.
  void append_records(std::size_t k, std::uint64_t position, std::uint64_t sequence,
                      const std::vector<Bytes>& payloads) const {
    write_bytes(paths[k], position, records(sequence, payloads));
  }

  Bytes create_payload(const std::string& name) const {
    const std::uint8_t placement = version_ < 3 ? 0 : kPlacementAnyMember;
    return encode_create_operation({name, placement}, version_);
  }

  Bytes delete_payload(const std::string& name) const { return encode_delete_operation({name}, version_); }

  const std::filesystem::path& folder() const { return dir_.path(); }

  std::vector<std::filesystem::path> paths;

 private:
  TempDir dir_;
  std::uint32_t version_;
};

}  // namespace teskar::testing
