/*
 * Checks both CRC paths and both FNV widths against fixed expected values, checks that feeding
 * input in pieces matches one pass, and compares the fast CRC with the sliced one on random slices
 * of random data.
 */
#include "lib/core/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

namespace teskar {
namespace {

// The span points into `s` and copies nothing, so it is valid only while the text it views lives.
ConstByteSpan ascii(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Checksum, KnownVectors) {
  // With no input the hash is the starting basis unchanged.
  EXPECT_EQ(fnv1a32({}), 0x811C9DC5U);
  EXPECT_EQ(fnv1a32(ascii("a")), 0xE40C292CU);
  EXPECT_EQ(fnv1a64({}), 0xCBF29CE484222325ULL);
  EXPECT_EQ(fnv1a64(ascii("a")), 0xAF63DC4C8601EC8CULL);
  EXPECT_EQ(crc64_xz(ascii("123456789")), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(crc64_xz_sliced(ascii("123456789")), 0x995DC9BBDF1939FAULL);
  // The initial and final inversions cancel on empty input, giving 0.
  EXPECT_EQ(crc64_xz({}), 0u);
}

TEST(Checksum, FnvOfZerosDependsOnLength) {
  const Bytes zeros(4096, 0);
  // Each zero byte still goes through the multiply and changes the state, so 4096 zeros and 56
  // zeros hash differently.
  EXPECT_NE(fnv1a32(zeros), fnv1a32(ConstByteSpan(zeros).first(56)));
}

TEST(Checksum, Fnv64InPiecesEqualsFnv64OfTheWhole) {
  const ConstByteSpan text = ascii("checkpoint payload read in pieces");
  std::uint64_t state = kFnv1a64Basis;
  // Pieces of 5 bytes, with the last piece shorter when the length is not a multiple of 5.
  for (std::size_t at = 0; at < text.size(); at += 5) {
    state = fnv1a64_update(state, text.subspan(at, std::min<std::size_t>(5, text.size() - at)));
  }
  EXPECT_EQ(state, fnv1a64(text));
}

TEST(Checksum, CrcInPiecesEqualsCrcOfTheWholeOnBothPaths) {
  const ConstByteSpan text = ascii("a journal record checksummed in three pieces");
  // The text is 44 bytes long. A cut of 0 starts from an empty head (CRC 0), and a cut of 40
  // leaves a 4-byte tail that only the byte loop sees.
  for (std::size_t cut : {0u, 1u, 8u, 24u, 40u}) {
    const ConstByteSpan head = text.first(cut), tail = text.subspan(cut);
    EXPECT_EQ(crc64_xz_update(crc64_xz(head), tail), crc64_xz(text)) << cut;
    // The sliced update is compared with crc64_xz, so both paths must agree with each other, not
    // only with themselves.
    EXPECT_EQ(crc64_xz_sliced_update(crc64_xz_sliced(head), tail), crc64_xz(text)) << cut;
  }
  EXPECT_EQ(crc64_xz_update(0, text), crc64_xz(text));
}

TEST(Checksum, FastCrcMatchesSlicedOnRandomLengthsAndAlignments) {
  std::mt19937_64 rng(7);
  Bytes buffer(70000);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
  for (int i = 0; i < 300; ++i) {
    // Starts below 64 vary the alignment. Lengths stay below the room left after `start`, so every
    // slice fits in the buffer.
    const std::size_t start = rng() % 64;
    const std::size_t length = rng() % (buffer.size() - start);
    const ConstByteSpan slice = ConstByteSpan(buffer).subspan(start, length);
    ASSERT_EQ(crc64_xz(slice), crc64_xz_sliced(slice)) << "start " << start << " length " << length;
  }
}

}  // namespace
}  // namespace teskar
