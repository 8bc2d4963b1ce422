/*
 * Tests the cursor's little-endian reads in order, its truncation errors that leave the position
 * unmoved, finish refusing left-over bytes, and take_path validating paths per version.
 */
#include "lib/journal/payload_cursor.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using testing::error_of;
using testing::ThrownError;

const ThrownError kTruncated{ErrorCode::Corrupted, "truncated journal payload"};
const ThrownError kLeftOver{ErrorCode::Corrupted, "invalid journal payload length"};

TEST(PayloadCursor, TakesLittleEndianValuesInOrder) {
  // Distinct byte values make any wrong byte order visible in each read.
  const Bytes payload = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                         0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xAA, 0xBB, 0xCC};
  PayloadCursor cursor(payload, 6);
  EXPECT_EQ(cursor.take_u8(), 0x01);
  // Bytes 0x02, 0x03 read as 0x0302: least significant first.
  EXPECT_EQ(cursor.take_u16(), 0x0302);
  EXPECT_EQ(cursor.take_u32(), 0x07060504u);
  EXPECT_EQ(cursor.take_u64(), 0x0F0E0D0C0B0A0908u);
  const ConstByteSpan rest = cursor.take_bytes(3);
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(cursor.remaining(), 0u);
  cursor.finish();
}

TEST(PayloadCursor, FieldRunningPastTheEndIsTruncated) {
  struct Case {
    const char* name;
    std::size_t available;
    std::function<void(PayloadCursor&)> take;
  };
  // Each payload is one byte shorter than the read needs, down to an empty one.
  const Case cases[] = {
      {"u8 of an empty payload", 0, [](PayloadCursor& c) { c.take_u8(); }},
      {"u16", 1, [](PayloadCursor& c) { c.take_u16(); }},
      {"u32", 3, [](PayloadCursor& c) { c.take_u32(); }},
      {"u64", 7, [](PayloadCursor& c) { c.take_u64(); }},
      {"bytes", 4, [](PayloadCursor& c) { c.take_bytes(5); }},
  };
  for (const Case& c : cases) {
    const Bytes payload(c.available, 0x11);
    PayloadCursor cursor(payload, 6);
    EXPECT_EQ(error_of([&] { c.take(cursor); }), kTruncated) << c.name;
    // An unchanged remaining() shows that the failed read did not move the position.
    EXPECT_EQ(cursor.remaining(), c.available) << c.name;
  }
}

TEST(PayloadCursor, FinishRefusesLeftOverBytes) {
  const Bytes payload = {1, 2};
  PayloadCursor cursor(payload, 6);
  cursor.take_u8();
  EXPECT_EQ(error_of([&] { cursor.finish(); }), kLeftOver);
}

TEST(PayloadCursor, TakePathValidatesForTheVersion) {
  struct Case {
    Bytes field;
    std::uint32_t version;
    std::optional<ThrownError> failure;
  };
  // Each field is a two-byte little-endian length and then the bytes. {4, 0, 'a', 'b', 'c'} claims
  // four bytes but has three, and {1} lacks half the length itself.
  const Case cases[] = {
      {{3, 0, 'a', '/', 'b'}, 6, std::nullopt},
      {{3, 0, 'a', '/', 'b'}, 5, ThrownError{ErrorCode::InvalidName, "invalid file name"}},
      {{2, 0, 'a', '.'}, 4, std::nullopt},  // a trailing dot is fine before v6
      {{2, 0, 'a', '.'}, 6, ThrownError{ErrorCode::InvalidName, "invalid Windows path component"}},
      {{2, 0, 'a', '/'}, 6, ThrownError{ErrorCode::InvalidName, "empty path component"}},
      {{0, 0}, 6, ThrownError{ErrorCode::InvalidName, "invalid v6 path length"}},
      {{0, 0}, 1, ThrownError{ErrorCode::InvalidName, "invalid file name"}},
      {{4, 0, 'a', 'b', 'c'}, 6, kTruncated},
      {{1}, 6, kTruncated},
  };
  for (const Case& c : cases) {
    PayloadCursor cursor(c.field, c.version);
    std::string path;
    EXPECT_EQ(error_of([&] { path = cursor.take_path(); }), c.failure) << c.version << " " << c.field.size();
    if (!c.failure) {
      // The expected path is the field minus its two length bytes, and finish confirms nothing is
      // left over.
      EXPECT_EQ(path, std::string(c.field.begin() + 2, c.field.end()));
      cursor.finish();
    }
  }
}

}  // namespace
}  // namespace teskar
