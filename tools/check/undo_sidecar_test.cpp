/*
 * Exercises the undo sidecar image. A sample version 6 sidecar holding a valid journal record is
 * encoded, its fields are checked at fixed byte offsets, and it is decoded back. The image is then
 * damaged one byte or field at a time, and decoding must throw Corrupt with the expected message
 * and path. A last test covers version 7, whose record slot holds only the first 4096-byte block
 * of a group record. Damage cases rewrite the checksum afterwards, so the check they aim at fails
 * rather than the checksum check.
 */
#include "tools/check/undo_sidecar.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/core/checksum.h"
#include "lib/journal/group_record.h"
#include "lib/journal/record_format.h"
#include "tools/check/corrupt.h"
#include "tools/check/sidecar_format.h"

namespace teskar::check {
namespace {
namespace sf = sidecar_format;

constexpr const char* kPath = "m1.img.teskar-check-undo";

// A valid v6 record of sequence `sequence` with a 3-byte payload.
std::array<std::uint8_t, 4096> make_record(std::uint64_t sequence) {
  std::array<std::uint8_t, 4096> r{};
  store_ascii(r, record_format::kMagic, "PJR6");
  store_u32(r, record_format::kLength, 23);
  store_u64(r, record_format::kSequence, sequence);
  r[20] = 4, r[21] = 1, r[22] = 'a';
  // The checksum is computed over the record while its checksum field is still zero, since the
  // array starts zeroed, and is then stored in place.
  store_u32(r, record_format::kChecksum, fnv1a32(r));
  return r;
}

UndoSidecar sample() {
  UndoSidecar s;
  s.path = kPath;
  s.version = 6;
  // The two identities get distinct bytes so the offset test can tell them apart: pool byte 0 is 0
  // and member byte 0 is 0xF0.
  for (std::uint8_t i = 0; i < 16; ++i) s.pool_id[i] = i, s.member_id[i] = static_cast<std::uint8_t>(0xF0 | i);
  s.member_index = 1;
  s.epoch = 1;
  s.generation = 2;
  s.sequence = 7;
  s.target_offset = 0x2002000 + 3 * 4096;
  s.record = make_record(7);
  return s;
}

// The stored checksum covers the whole image with its own 8-byte field set to zero, as the last
// check of the offset test confirms; zeroing first makes the result independent of the old value.
void fix_checksum(Bytes& image) {
  store_u64(image, sf::kChecksum, 0);
  store_u64(image, sf::kChecksum, fnv1a64(image));
}

TEST(UndoSidecar, EncodesEveryFieldAtItsOffset) {
  const Bytes image = encode_undo_sidecar(sample());
  ASSERT_EQ(image.size(), 8192u);
  // Byte 7, the last of the magic, carries the version digit; the refusal cases change it to test
  // the version range.
  EXPECT_TRUE(ascii_equals(image, 0, "TKRUNDO6"));
  EXPECT_EQ(load_u32(image, 8), 1u);
  EXPECT_EQ(image[12], 0);
  EXPECT_EQ(image[28], 0xF0);
  EXPECT_EQ(image[44], 1);
  EXPECT_EQ(image[45], 1);
  EXPECT_EQ(load_u64(image, 48), 2u);
  EXPECT_EQ(load_u64(image, 56), 7u);
  EXPECT_EQ(load_u64(image, 64), 0x2002000u + 3 * 4096);
  EXPECT_TRUE(ascii_equals(image, 80, "PJR6"));
  Bytes zeroed = image;
  store_u64(zeroed, 72, 0);
  EXPECT_EQ(load_u64(image, 72), fnv1a64(zeroed));
}

TEST(UndoSidecar, DecodeGivesBackWhatWasEncoded) {
  const UndoSidecar s = sample();
  const UndoSidecar back = decode_undo_sidecar(encode_undo_sidecar(s), kPath);
  EXPECT_TRUE(back.same_content(s));
  EXPECT_EQ(back.path, kPath);
  EXPECT_EQ(encode_undo_sidecar(back), encode_undo_sidecar(s));
}

struct Refusal {
  const char* name;
  std::function<void(Bytes&)> damage;
  const char* message;
};

// Each case starts from a fresh valid image. The unchecksummed case flips a byte inside the record
// area (80 + 20) and still expects a checksum mismatch, so the checksum is checked before the
// record. The digit '4' is within range but is refused as an invalid record because the stored
// record is a PJR6 one.
TEST(UndoSidecar, DecodeRefusesDamagedImages) {
  const std::string header = "undo sidecar header or padding is invalid: ";
  const std::string invalid_record = "undo sidecar contains an invalid journal record: ";
  const std::vector<Refusal> cases = {
      {"short", [](Bytes& b) { b.pop_back(); }, "undo sidecar has wrong length: "},
      {"magic", [](Bytes& b) { b[0] = 'X', fix_checksum(b); }, header.c_str()},
      {"version digit 8", [](Bytes& b) { b[7] = '8', fix_checksum(b); }, header.c_str()},
      {"version digit 1", [](Bytes& b) { b[7] = '1', fix_checksum(b); }, header.c_str()},
      {"format 2", [](Bytes& b) { store_u32(b, 8, 2), fix_checksum(b); }, header.c_str()},
      {"reserved byte", [](Bytes& b) { b[47] = 1, fix_checksum(b); }, header.c_str()},
      {"padding byte", [](Bytes& b) { b[8191] = 1, fix_checksum(b); }, header.c_str()},
      {"checksum", [](Bytes& b) { b[100] ^= 1; }, "undo sidecar checksum mismatch: "},
      {"generation 0", [](Bytes& b) { store_u64(b, 48, 0), fix_checksum(b); }, invalid_record.c_str()},
      {"epoch 2", [](Bytes& b) { b[45] = 2, fix_checksum(b); }, invalid_record.c_str()},
      {"sequence not the record's", [](Bytes& b) { store_u64(b, 56, 8), fix_checksum(b); }, invalid_record.c_str()},
      {"record of another version", [](Bytes& b) { b[7] = '4', fix_checksum(b); }, invalid_record.c_str()},
      {"record damaged", [](Bytes& b) { b[80 + 22] ^= 1, fix_checksum(b); }, invalid_record.c_str()},
  };
  for (const Refusal& c : cases) {
    Bytes image = encode_undo_sidecar(sample());
    c.damage(image);
    try {
      decode_undo_sidecar(image, kPath);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Corrupt& e) {
      EXPECT_EQ(e.what(), std::string(c.message) + kPath) << c.name;
    }
  }
}

// A version 7 sidecar holds the first block of the record that the repair
// replaces by an end marker; the record's other blocks stay on the member.
TEST(UndoSidecar, VersionSevenHoldsTheFirstBlockOfTheSavedRecord) {
  // Takes the first 4096 bytes of an encoded unit, so the unit must be at least that long.
  auto first_block = [](const Bytes& unit) {
    std::array<std::uint8_t, 4096> block{};
    std::copy_n(unit.begin(), block.size(), block.begin());
    return block;
  };
  UndoSidecar s = sample();
  s.version = 7;
  // A 5000-byte payload does not fit one block, so the group record spans two, as the assertion
  // checks; only its first block goes into the sidecar.
  const Bytes two_blocks = encode_group_record(7, std::vector<Bytes>{Bytes(5000, 1)});
  ASSERT_EQ(two_blocks.size(), 8192u);
  s.record = first_block(two_blocks);
  EXPECT_TRUE(decode_undo_sidecar(encode_undo_sidecar(s), kPath).same_content(s));

  Bytes one_block = encode_group_record(7, std::vector<Bytes>{Bytes(100, 1)});
  one_block[200] = 1;  // padding: a one-block record is checked whole
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"end marker", encode_end_marker(7)},
      {"record of another sequence", encode_group_record(8, std::vector<Bytes>{Bytes(5000, 1)})},
      {"one-block record damaged", one_block},
  };
  for (const auto& [name, unit] : refused) {
    s.record = first_block(unit);
    try {
      decode_undo_sidecar(encode_undo_sidecar(s), kPath);
      ADD_FAILURE() << name << ": accepted";
    } catch (const Corrupt& e) {
      EXPECT_EQ(e.what(), "undo sidecar contains an invalid journal record: " + std::string(kPath)) << name;
    }
  }
}

}  // namespace
}  // namespace teskar::check
