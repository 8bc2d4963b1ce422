/*
 * Tests block rounding at its limits, then checks random identities, little-endian coding and the
 * text and code of system-failure errors.
 */
#include "lib/core/block.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/core/coding.h"
#include "lib/core/error.h"
#include "lib/core/random_id.h"

namespace teskar {
namespace {

// All 64 bits set, that is 2^64 - 1.
constexpr std::uint64_t kMax = ~0ULL;

TEST(RoundUpToBlock, Values) {
  struct Case {
    std::uint64_t n, block, expected;
  };
  // kMax - 4095 is the largest multiple of 4096 that fits, so it stays as it is; with a block of
  // 1, every value, kMax included, is its own result.
  const Case cases[] = {
      {0, 4096, 0},          {1, 4096, 4096},  {4096, 4096, 4096},
      {4097, 4096, 8192},    {kMax - 4095, 4096, kMax - 4095},  // 2^64 - 4096
      {12345, 1, 12345},     {kMax, 1, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(round_up_to_block(c.n, c.block), c.expected) << c.n;
}

TEST(RoundUpToBlock, OverflowIsUnsupported) {
  try {
    // One byte above the largest multiple of 4096 would need 2^64, so the overflow check must
    // throw.
    round_up_to_block(kMax - 4094, 4096);  // 2^64 - 4095
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "allocation size overflow");
    EXPECT_EQ(e.code(), ErrorCode::Unsupported);
  }
}

TEST(RandomId, ConsecutiveIdsDiffer) {
  std::set<Identity> ids;
  // The set drops duplicates, so a size of 8 shows that no two of the ids were equal.
  for (int i = 0; i < 8; ++i) ids.insert(make_random_id());
  EXPECT_EQ(ids.size(), 8u);
}

TEST(Coding, LittleEndianRoundTrip) {
  Bytes b(16, 0);
  store_u32(b, 0, 0x01020304U);
  store_u64(b, 4, 0x1122334455667788ULL);
  // Lowest byte first: the u32 puts 0x04 at offset 0 and 0x01 at offset 3.
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[3], 0x01);
  EXPECT_EQ(b[4], 0x88);
  EXPECT_EQ(load_u32(b, 0), 0x01020304U);
  EXPECT_EQ(load_u64(b, 4), 0x1122334455667788ULL);
  // A 16-bit load at offset 4 sees only the two low bytes of the stored u64.
  EXPECT_EQ(load_u16(b, 4), 0x7788);
}

TEST(Error, SystemFailureCarriesSuffixAndCode) {
  try {
    throw_system_failure("cannot open thing", 5);
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open thing (system error 5: Input/output error)");
    EXPECT_EQ(e.code(), ErrorCode::IoFailure);
  }
}

}  // namespace
}  // namespace teskar
