/*
 * Encodes, decodes and reads the fixed-size undo sidecar image, and derives the sidecar and
 * staging file names beside a member. Encoding fills a zeroed `kSize` buffer at the
 * `sidecar_format` offsets and stores, last, a checksum of the whole image taken with the checksum
 * field zero. Decoding checks, in this order, length, then header and padding, then checksum, then
 * the meaning of the checkpoint fields and saved block. It throws Corrupt naming the path at the
 * first failure. Reading opens the file read-only and checks its size before any bytes are read.
 */
#include "tools/check/undo_sidecar.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "lib/core/checksum.h"
#include "platform/base/path_text.h"
#include "tools/check/checker_member.h"
#include "tools/check/corrupt.h"
#include "tools/check/group_journal.h"
#include "tools/check/journal_area.h"
#include "tools/check/journal_scan.h"
#include "tools/check/sidecar_format.h"

namespace teskar::check {
namespace sf = sidecar_format;
namespace {

// Zeroes the checksum field in a copy, so the caller's image is unchanged and encode and decode
// hash the same bytes.
std::uint64_t image_checksum(ConstByteSpan image) {
  Bytes scratch(image.begin(), image.end());
  store_u64(scratch, sf::kChecksum, 0);
  return fnv1a64(scratch);
}

bool header_and_padding_valid(ConstByteSpan image) {
  // The digit must be ASCII '2' to '7'. This check runs before `decode_fields` subtracts '0', so a
  // stray byte never becomes a version.
  const std::uint8_t digit = image[sf::kVersionDigit];
  return ascii_equals(image, sf::kMagic, sf::kMagicText) && digit >= '2' && digit <= '7' &&
         load_u32(image, sf::kFormat) == sf::kFormatOne &&
         is_all_zero(image.subspan(sf::kReserved, sf::kReservedSize)) && is_all_zero(image.subspan(sf::kPadding));
}

UndoSidecar decode_fields(ConstByteSpan image, const std::string& path) {
  UndoSidecar s;
  s.path = path;
  s.version = static_cast<std::uint32_t>(image[sf::kVersionDigit] - '0');
  s.pool_id = load_identity(image, sf::kPoolId);
  s.member_id = load_identity(image, sf::kMemberId);
  s.member_index = load_u8(image, sf::kMemberIndex);
  s.epoch = load_u8(image, sf::kEpoch);
  s.generation = load_u64(image, sf::kGeneration);
  s.sequence = load_u64(image, sf::kSequence);
  s.target_offset = load_u64(image, sf::kTargetOffset);
  const auto record = image.subspan(sf::kSavedRecord, sf::kRecordSize);
  std::copy(record.begin(), record.end(), s.record.begin());
  return s;
}

}  // namespace

// Compares every decoded field except `path`, so two files with the same bytes compare equal.
bool UndoSidecar::same_content(const UndoSidecar& o) const {
  return version == o.version && pool_id == o.pool_id && member_id == o.member_id && member_index == o.member_index &&
         epoch == o.epoch && generation == o.generation && sequence == o.sequence && target_offset == o.target_offset &&
         record == o.record;
}

// The suffix goes on the whole name: "a.img" gives "a.img.teskar-check-undo", and its staging name
// is "a.img.teskar-check-undo.tmp".
std::string sidecar_name(const std::string& member_path) { return member_path + std::string(sf::kSidecarSuffix); }

std::string staging_name(const std::string& member_path) {
  return sidecar_name(member_path) + std::string(sf::kStagingSuffix);
}

bool entry_exists(const std::string& path) {
  std::error_code error;
  // `symlink_status` does not follow links, so a dangling link counts as present. A failure other
  // than not-found yields a type other than `not_found`, so it also counts as present.
  const auto status = std::filesystem::symlink_status(platform::path_from_utf8(path), error);
  return status.type() != std::filesystem::file_type::not_found;
}

Bytes encode_undo_sidecar(const UndoSidecar& s) {
  Bytes image(sf::kSize, 0);
  store_ascii(image, sf::kMagic, sf::kMagicText);
  // A single ASCII digit, which decoding accepts only from '2' to '7'.
  store_u8(image, sf::kVersionDigit, static_cast<std::uint8_t>('0' + s.version));
  store_u32(image, sf::kFormat, sf::kFormatOne);
  store_bytes(image, sf::kPoolId, s.pool_id);
  store_bytes(image, sf::kMemberId, s.member_id);
  store_u8(image, sf::kMemberIndex, s.member_index);
  store_u8(image, sf::kEpoch, s.epoch);
  store_u64(image, sf::kGeneration, s.generation);
  store_u64(image, sf::kSequence, s.sequence);
  store_u64(image, sf::kTargetOffset, s.target_offset);
  store_bytes(image, sf::kSavedRecord, s.record);
  // Computed last, while the checksum field is still zero, so `image_checksum` on decode
  // reproduces it.
  store_u64(image, sf::kChecksum, image_checksum(image));
  return image;
}

// Versions 4 to 6 name the checkpoint the record was saved under (its
// generation is never 0); versions 2 and 3 have none, and name generation 0
// and epoch 0.
bool checkpoint_fields_valid(const UndoSidecar& s) {
  // Checkpointed versions also need epoch 0 or 1.
  if (has_single_journal_area(s.version)) return s.generation == 0 && s.epoch == 0;
  return s.generation != 0 && s.epoch <= 1;
}

namespace {

// The saved block is a whole record up to version 6; with group records the
// first block of the record, whose other blocks stay on the member (the
// restore checks them there).
bool saved_block_valid(const UndoSidecar& s) {
  // Only the first block's start is checked here, against the saved sequence. Up to version 6 the
  // whole block must pass the record check at that sequence.
  if (has_group_records(s.version)) return starts_record(s.record, s.sequence);
  return !record_fault(s.record, s.sequence, s.version);
}

}  // namespace

UndoSidecar decode_undo_sidecar(ConstByteSpan image, const std::string& path) {
  if (image.size() != sf::kSize) throw Corrupt("undo sidecar has wrong length: " + path);
  if (!header_and_padding_valid(image)) throw Corrupt("undo sidecar header or padding is invalid: " + path);
  // The checksum is verified before any field is decoded, so the field checks see only bytes that
  // match the stored sum.
  if (image_checksum(image) != load_u64(image, sf::kChecksum)) throw Corrupt("undo sidecar checksum mismatch: " + path);
  UndoSidecar s = decode_fields(image, path);
  if (!checkpoint_fields_valid(s) || !saved_block_valid(s)) {
    throw Corrupt("undo sidecar contains an invalid journal record: " + path);
  }
  return s;
}

UndoSidecar read_undo_sidecar(const std::string& path) {
  const CheckerMember file = CheckerMember::open(path, MemberAccess::ReadOnly);
  // A file of any other size fails with the same message as `decode_undo_sidecar`, before any
  // bytes are read.
  if (file.size() != sf::kSize) throw Corrupt("undo sidecar has wrong length: " + path);
  Bytes image(sf::kSize);
  file.read(0, image);
  return decode_undo_sidecar(image, path);
}

}  // namespace teskar::check
