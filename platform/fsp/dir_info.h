#pragma once
// Directory-information records (FSP_FSCTL_DIR_INFO) and the buffer that
// ReadDirectory fills with them.
//
// In the buffer each record takes its size rounded up to a multiple of 8:
// the 16-bit size, 6 zero bytes, the file information (72 bytes: attributes,
// reparse tag, allocation size, file size, the four times, index number, hard
// links, EA size), 24 zero bytes, then the name as UTF-16 little-endian, so
// the size is 104 + 2 × the name's length. A 16-bit zero size marks the end
// of the listing. This layout lives in this process only.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/fsp/records.h"

namespace teskar::fsp {

inline constexpr std::size_t kDirInfoHeaderSize = 104;

constexpr std::size_t dir_info_size(std::size_t name_length) { return kDirInfoHeaderSize + 2 * name_length; }

struct DirInfo {
  std::uint16_t size = 0;  // dir_info_size(file_name.size())
  FileInfo file_info;
  std::u16string file_name;
};

// The stand-in for FspFileSystemAddDirInfo: appends `info`, or the end marker
// when `info` is null, at `bytes_transferred` in `buffer` and advances it.
// Returns false, changing nothing, when it does not fit: the buffer is full.
// REQUIRES: info->size == dir_info_size(info->file_name.size()).
bool add_dir_info(const DirInfo* info, std::span<std::uint8_t> buffer, std::uint32_t& bytes_transferred);

// What a filled buffer holds: its records in order, and whether the end
// marker followed them.
struct DirListing {
  std::vector<DirInfo> entries;
  bool ended = false;
};

// Reads the first `filled` bytes of a buffer that add_dir_info filled.
// A record that runs past the filled bytes, or that is shorter than its
// header, ends the reading without the end marker.
DirListing read_dir_buffer(std::span<const std::uint8_t> filled);

}  // namespace teskar::fsp
