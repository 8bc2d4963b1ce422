/*
 * Checks one checkpoint slot in order of rising cost: the header block's magic, then its fields
 * against the pool's version and member count, then the header checksum, the payload prefix and
 * finally an FNV-1a checksum streamed over the whole payload. The first failed step decides the
 * reason returned. The probe keeps the header fields, so same_checkpoint can compare copies
 * without reading them again. payloads_equal reads two members' payloads in matching chunks.
 */
#include "tools/check/checkpoint_probe.h"

#include <algorithm>

#include "lib/core/checksum.h"
#include "lib/journal/checkpoint_format.h"
#include "tools/check/journal_scan.h"

namespace teskar::check {
namespace cf = checkpoint_format;
namespace {

constexpr std::uint64_t kChunkSize = 1024 * 1024;
constexpr std::uint64_t kFileCountSize = 4;     // the file table's entry count
constexpr std::uint64_t kV6ExtraSections = 48;  // root metadata (44) and the checksum-root count (4)

// The smallest payload that can hold the fixed sections of a pool's checkpoint
// (with the root and checksum roots of the versions that keep a tree).
std::uint64_t minimum_payload(std::uint32_t version, std::uint32_t member_count) {
  // For 3 members this is the prefix plus 3 tails plus the 4-byte file count. Versions that keep a
  // tree add 48 more bytes.
  const std::uint64_t fixed = cf::kPrefixSize + cf::kTailSize * member_count + kFileCountSize;
  return geometry_for_version(version).tree ? fixed + kV6ExtraSections : fixed;
}

CheckpointProbe invalid(const std::string& reason) {
  CheckpointProbe probe;
  probe.state = CheckpointProbe::State::Invalid;
  probe.reason = reason;
  return probe;
}

bool header_checksum_matches(ConstByteSpan block) {
  Bytes scratch(block.begin(), block.end());
  // The checksum covers the whole block with its own field set to zero. The zeroing is done on a
  // copy, so the caller's block keeps its stored value.
  store_u64(scratch, cf::kHeaderChecksum, 0);
  return fnv1a64(scratch) == load_u64(block, cf::kHeaderChecksum);
}

bool header_fields_acceptable(const CheckpointProbe& p, std::uint32_t slot, std::uint64_t minimum) {
  const std::uint32_t expected = cf::slot_for_generation(p.generation);
  // The epoch must be 0 or 1 and match the slot derived from the generation, and the slot being
  // read must match as well. This rejects a header found in the other slot. The length bounds also
  // cap how much the payload checksum will read.
  return p.generation != 0 && p.next_sequence != 0 && p.epoch <= 1 && p.epoch == expected && slot == expected &&
         p.payload_length <= kCheckpointPayloadMax && p.payload_length >= minimum;
}

bool prefix_matches(const CheckerMember& member, std::uint32_t slot, std::uint32_t version, std::uint32_t count) {
  Bytes prefix(cf::kPrefixSize);
  member.read(cf::payload_offset(slot), prefix);
  return ascii_equals(prefix, 0, cf::kPayloadTag) &&
         prefix[3] == static_cast<std::uint8_t>(cf::version_digit(version)) && prefix[4] == count;
}

std::uint64_t payload_checksum(const CheckerMember& member, std::uint32_t slot, std::uint64_t length) {
  // The buffer is at most 1 MiB. A 2.5 MiB payload is read as 1 MiB, 1 MiB and then 0.5 MiB. A
  // zero length leaves the basis as the result.
  Bytes chunk(std::min(length, kChunkSize));
  std::uint64_t hash = kFnv1a64Basis;
  for (std::uint64_t done = 0; done < length;) {
    const ByteSpan piece(chunk.data(), std::min(length - done, kChunkSize));
    member.read(cf::payload_offset(slot) + done, piece);
    hash = fnv1a64_update(hash, piece);
    done += piece.size();
  }
  return hash;
}

}  // namespace

CheckpointProbe probe_checkpoint(const CheckerMember& member, std::uint32_t slot, std::uint32_t version,
                                 std::uint32_t member_count) {
  Bytes block(cf::kHeaderBlockSize);
  member.read(checkpoint_slot_offset(slot), block);
  // An all-zero block is treated as a slot never written. It is reported as absent before any
  // magic check.
  if (is_all_zero(block)) return CheckpointProbe{};
  if (!ascii_equals(block, cf::kMagic, cf::kMagicStem) ||
      block[cf::kMagicStem.size()] != static_cast<std::uint8_t>(cf::version_digit(version))) {
    return invalid("bad checkpoint magic");
  }
  CheckpointProbe probe;
  probe.generation = load_u64(block, cf::kGeneration);
  probe.next_sequence = load_u64(block, cf::kNextSequence);
  probe.epoch = load_u8(block, cf::kEpoch);
  probe.payload_length = load_u64(block, cf::kPayloadLength);
  probe.payload_checksum = load_u64(block, cf::kPayloadChecksum);
  // Bad fields and a bad checksum give the same reason.
  if (!header_fields_acceptable(probe, slot, minimum_payload(version, member_count)) ||
      !header_checksum_matches(block)) {
    return invalid("checkpoint header is invalid");
  }
  // The short prefix is checked before the full checksum, so a wrong prefix is caught without
  // reading the whole payload.
  if (!prefix_matches(member, slot, version, member_count)) return invalid("checkpoint payload prefix is invalid");
  if (payload_checksum(member, slot, probe.payload_length) != probe.payload_checksum) {
    return invalid("checkpoint payload checksum mismatch");
  }
  probe.state = CheckpointProbe::State::Valid;
  return probe;
}

bool same_checkpoint(const CheckpointProbe& a, const CheckpointProbe& b) {
  // Only header fields are compared here. The payload bytes themselves are compared by
  // payloads_equal.
  return a.generation == b.generation && a.next_sequence == b.next_sequence && a.epoch == b.epoch &&
         a.payload_length == b.payload_length && a.payload_checksum == b.payload_checksum;
}

bool payloads_equal(const CheckerMember& a, const CheckerMember& b, std::uint32_t slot, std::uint64_t length) {
  Bytes chunk_a(std::min(length, kChunkSize));
  Bytes chunk_b(chunk_a.size());
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t n = std::min(length - done, kChunkSize);
    a.read(cf::payload_offset(slot) + done, ByteSpan(chunk_a.data(), n));
    b.read(cf::payload_offset(slot) + done, ByteSpan(chunk_b.data(), n));
    // Only n bytes are compared, because the last chunk can be shorter than the buffer. The first
    // difference stops the walk, and the rest is not read.
    if (!std::equal(chunk_a.begin(), chunk_a.begin() + static_cast<std::ptrdiff_t>(n), chunk_b.begin())) return false;
    done += n;
  }
  return true;
}

}  // namespace teskar::check
