/*
 * Decodes a GPT through a caller's reader. read_gpt fetches LBA 1, and decode_header checks it and
 * turns the entry-array LBA into a byte offset. The array is then read, CRC-checked and passed to
 * decode_entries. Any unsound part yields the default result, and only a failing read yields its
 * error number.
 */
#include "platform/disks/gpt.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace teskar::platform {
namespace {

// Header fields (offsets in the header sector).
constexpr std::size_t signature_at = 0;
constexpr std::size_t header_size_at = 12;
constexpr std::size_t header_crc_at = 16;
constexpr std::size_t my_lba_at = 24;
constexpr std::size_t disk_guid_at = 56;
constexpr std::size_t entries_lba_at = 72;
constexpr std::size_t entry_count_at = 80;
constexpr std::size_t entry_size_at = 84;
constexpr std::size_t entries_crc_at = 88;
constexpr std::uint32_t min_header_size = 92;
constexpr std::uint32_t min_entry_size = 128;

// Entry fields.
constexpr std::size_t type_at = 0;
constexpr std::size_t unique_at = 16;
constexpr std::size_t first_lba_at = 32;
constexpr std::size_t last_lba_at = 40;

template <typename T>
T load(std::span<const std::uint8_t> in, std::size_t at) {
  T value = 0;
  // Little-endian: byte i lands at bit 8*i, so the bytes 0x01 0x02 load as 0x0201.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(in[at + i]) << (8 * i));
  return value;
}

GuidBytes guid_at(std::span<const std::uint8_t> in, std::size_t at) {
  GuidBytes guid;
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), guid.size(), guid.begin());
  return guid;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  // Seeds zlib's crc32 with its own start value for a null buffer, then hashes the bytes.
  return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

struct Header {
  GuidBytes disk_guid;
  std::uint64_t entries_offset;
  std::uint32_t entry_count;
  std::uint32_t entry_size;
  std::uint32_t entries_crc;
};

// The header in `sector`, when its signature, size, CRC-32, own LBA and array
// shape are sound and the array lies on the disk.
std::optional<Header> decode_header(std::span<const std::uint8_t> sector, std::uint64_t disk_length) {
  if (std::memcmp(sector.data() + signature_at, "EFI PART", 8) != 0) return std::nullopt;
  const auto size = load<std::uint32_t>(sector, header_size_at);
  if (size < min_header_size || size > sector.size()) return std::nullopt;
  std::vector<std::uint8_t> copy(sector.begin(), sector.begin() + size);
  // The CRC covers the header's declared size, with its own CRC field zeroed.
  std::fill_n(copy.begin() + header_crc_at, 4, 0);
  if (crc32_of(copy) != load<std::uint32_t>(sector, header_crc_at)) return std::nullopt;
  // The primary header must name itself as LBA 1, where read_gpt reads it.
  if (load<std::uint64_t>(sector, my_lba_at) != 1) return std::nullopt;
  const Header h{guid_at(sector, disk_guid_at), load<std::uint64_t>(sector, entries_lba_at),
                 load<std::uint32_t>(sector, entry_count_at), load<std::uint32_t>(sector, entry_size_at),
                 load<std::uint32_t>(sector, entries_crc_at)};
  if (h.entry_size < min_entry_size || h.entry_size % 8 != 0) return std::nullopt;
  const std::uint64_t array = std::uint64_t{h.entry_count} * h.entry_size;
  // The array LBA must lie past the header and within the disk's sector count before it is
  // multiplied, so the byte offset cannot overflow; LBA 2 with 512-byte sectors becomes offset
  // 1024.
  if (h.entries_offset < 2 || h.entries_offset > disk_length / sector.size()) return std::nullopt;
  if (array > max_gpt_entry_array) return std::nullopt;
  const std::uint64_t start = h.entries_offset * sector.size();
  if (start > disk_length || array > disk_length - start) return std::nullopt;
  return Header{h.disk_guid, start, h.entry_count, h.entry_size, h.entries_crc};
}

// Decodes the used entries; nothing when one does not fit on the disk.
std::optional<std::vector<GptEntry>> decode_entries(std::span<const std::uint8_t> array, const Header& h,
                                                    std::uint32_t sector_size, std::uint64_t disk_length) {
  std::vector<GptEntry> entries;
  constexpr GuidBytes unused{};
  for (std::uint32_t i = 0; i < h.entry_count; ++i) {
    const auto entry = array.subspan(std::size_t{i} * h.entry_size, h.entry_size);
    const GuidBytes type = guid_at(entry, type_at);
    // An all-zero type marks an unused slot. Skipping it still ties numbers to the slot index, so
    // slot 2 becomes partition 3.
    if (type == unused) continue;
    const auto first = load<std::uint64_t>(entry, first_lba_at);
    const auto last = load<std::uint64_t>(entry, last_lba_at);
    const std::uint64_t sectors = disk_length / sector_size;
    // Every used entry must span at least one sector inside the disk; one bad entry fails the
    // whole table.
    if (last < first || last >= sectors) return std::nullopt;
    entries.push_back({i + 1, type, guid_at(entry, unique_at), first * sector_size, (last - first + 1) * sector_size});
  }
  return entries;
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

GptRead read_gpt(const DiskReader& read, std::uint32_t sector_size, std::uint64_t disk_length) {
  // A disk shorter than two sectors cannot hold LBA 0 and the header at LBA 1.
  if (disk_length < 2 * std::uint64_t{sector_size}) return {};
  std::vector<std::uint8_t> sector(sector_size);
  Transfer t = read(sector_size, sector);
  if (t.error != 0) return {t.error, std::nullopt};
  if (t.done != sector.size()) return {};
  const auto header = decode_header(sector, disk_length);
  if (!header) return {};
  const std::uint64_t array_length = std::uint64_t{header->entry_count} * header->entry_size;
  // The read is rounded up to whole sectors, as unbuffered readers need, but capped at the disk's
  // end; 128 entries of 128 bytes read 16384 bytes.
  std::vector<std::uint8_t> array(std::min(round_up(array_length, sector_size), disk_length - header->entries_offset));
  t = read(header->entries_offset, array);
  if (t.error != 0) return {t.error, std::nullopt};
  // The capped read can be shorter than the array, which is then refused.
  if (t.done != array.size() || array.size() < array_length) return {};
  // Only the declared bytes, not the padding up to a sector, enter the CRC and the decode.
  const std::span<const std::uint8_t> used(array.data(), array_length);
  if (crc32_of(used) != header->entries_crc) return {};
  auto entries = decode_entries(used, *header, sector_size, disk_length);
  if (!entries) return {};
  return {0, GptLayout{header->disk_guid, std::move(*entries)}};
}

}  // namespace teskar::platform
