/*
 * Writes directory records into the little-endian layout the header describes, and parses a filled
 * buffer back into records. add_dir_info places each record through encode_record at the caller's
 * running offset, padded to 8 bytes, or writes a two-byte zero size as the end marker.
 * read_dir_buffer walks the same offsets and stops at that marker or at the first size that cannot
 * belong to a well-formed record.
 */
#include "platform/fsp/dir_info.h"

#include <algorithm>
#include <cassert>

namespace teskar::fsp {
namespace {

// Offsets inside a record.
constexpr std::size_t kSizeOffset = 0;
// The 72 bytes of file information follow the size and 6 zero bytes, ending at 80; the name starts
// at 104.
constexpr std::size_t kFileInfoOffset = 8;
constexpr std::size_t kNameOffset = kDirInfoHeaderSize;
constexpr std::size_t kEndMarkerSize = 2;
constexpr std::size_t kRecordAlignment = 8;

// Rounds up to a multiple of 8: a size of 106 becomes (106 + 7) / 8 × 8 = 112, and 112 stays 112.
constexpr std::size_t align_up(std::size_t n) {
  return (n + kRecordAlignment - 1) / kRecordAlignment * kRecordAlignment;
}

template <typename T>
void put(std::span<std::uint8_t> out, std::size_t& at, T value) {
  // Lowest byte first, so fields are little-endian whatever the host's byte order; `out` must hold
  // sizeof(T) bytes at `at`.
  for (std::size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  at += sizeof(T);
}

template <typename T>
T get(std::span<const std::uint8_t> in, std::size_t& at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(in[at + i]) << (8 * i));
  at += sizeof(T);
  return value;
}

void encode_file_info(const FileInfo& info, std::span<std::uint8_t> out) {
  std::size_t at = 0;
  put(out, at, info.file_attributes);
  put(out, at, info.reparse_tag);
  put(out, at, info.allocation_size);
  put(out, at, info.file_size);
  put(out, at, info.creation_time);
  put(out, at, info.last_access_time);
  put(out, at, info.last_write_time);
  put(out, at, info.change_time);
  put(out, at, info.index_number);
  put(out, at, info.hard_links);
  put(out, at, info.ea_size);
}

FileInfo decode_file_info(std::span<const std::uint8_t> in) {
  std::size_t at = 0;
  FileInfo info;
  info.file_attributes = get<std::uint32_t>(in, at);
  info.reparse_tag = get<std::uint32_t>(in, at);
  info.allocation_size = get<std::uint64_t>(in, at);
  info.file_size = get<std::uint64_t>(in, at);
  info.creation_time = get<std::uint64_t>(in, at);
  info.last_access_time = get<std::uint64_t>(in, at);
  info.last_write_time = get<std::uint64_t>(in, at);
  info.change_time = get<std::uint64_t>(in, at);
  info.index_number = get<std::uint64_t>(in, at);
  info.hard_links = get<std::uint32_t>(in, at);
  info.ea_size = get<std::uint32_t>(in, at);
  return info;
}

void encode_record(const DirInfo& info, std::span<std::uint8_t> out) {
  // Zeroing the whole span first leaves the gaps after the size and the file information, and the
  // alignment padding, zero.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  std::size_t at = kSizeOffset;
  put(out, at, info.size);
  encode_file_info(info.file_info, out.subspan(kFileInfoOffset));
  at = kNameOffset;
  for (char16_t unit : info.file_name) put(out, at, static_cast<std::uint16_t>(unit));
}

}  // namespace

bool add_dir_info(const DirInfo* info, std::span<std::uint8_t> buffer, std::uint32_t& bytes_transferred) {
  // Clamping keeps room at 0 instead of wrapping when bytes_transferred already passes the
  // buffer's end.
  const std::size_t room = buffer.size() - std::min<std::size_t>(bytes_transferred, buffer.size());
  if (info == nullptr) {
    if (room < kEndMarkerSize) return false;
    buffer[bytes_transferred] = 0;
    buffer[bytes_transferred + 1] = 0;
    bytes_transferred += kEndMarkerSize;
    return true;
  }
  assert(info->size == dir_info_size(info->file_name.size()));
  const std::size_t length = align_up(info->size);
  if (room < length) return false;
  encode_record(*info, buffer.subspan(bytes_transferred, length));
  bytes_transferred += static_cast<std::uint32_t>(length);
  return true;
}

DirListing read_dir_buffer(std::span<const std::uint8_t> filled) {
  DirListing listing;
  std::size_t at = 0;
  while (filled.size() - at >= kEndMarkerSize) {
    std::size_t cursor = at;
    const auto size = get<std::uint16_t>(filled, cursor);
    if (size == 0) {
      listing.ended = true;
      break;
    }
    // Rejects a size below the header, one running past the filled bytes, or one leaving an odd
    // number of name bytes; reading then stops with ended false.
    if (size < kDirInfoHeaderSize || size > filled.size() - at || (size - kDirInfoHeaderSize) % 2 != 0) break;
    DirInfo info;
    info.size = size;
    info.file_info = decode_file_info(filled.subspan(at + kFileInfoOffset));
    cursor = at + kNameOffset;
    while (cursor < at + size) info.file_name += static_cast<char16_t>(get<std::uint16_t>(filled, cursor));
    listing.entries.push_back(std::move(info));
    // The clamp lets a final record without its padding end the loop.
    at += std::min(align_up(size), filled.size() - at);
  }
  return listing;
}

}  // namespace teskar::fsp
