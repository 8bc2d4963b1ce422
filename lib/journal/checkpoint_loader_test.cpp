/*
 * Tests load_checkpoint on payloads that build_payload makes from a base spec, each case changing
 * one thing and expecting either a load or a Corrupted error with an exact message. v6_base covers
 * directories, files spanning checksum groups, and roots; legacy_base covers versions 4 and 5.
 * Cases cover the prefix, tails, root and entry metadata, the parent tree, extents, checksum
 * roots, truncated and overlong payloads, and which check fires first when several would. Loaded
 * pools are compared with pools filled by fill_pool from the same spec.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lib/core/error.h"
#include "lib/journal/checkpoint.h"
#include "lib/journal/testing/payload_builder.h"
#include "lib/journal/testing/pool_compare.h"
#include "lib/journal/testing/test_pool.h"

namespace teskar {
namespace {

using testing::build_payload;
using testing::make_test_pool;
using testing::PayloadFile;
using testing::PayloadSpec;

constexpr std::uint64_t D = 0x10000000;
constexpr std::uint64_t B = 4096;
// A checksum group covers 512 blocks, so an extent's byte offset from D divided by this gives its
// group.
constexpr std::uint64_t kGroupBytes = 512 * B;
// A tail equal to this value loads and one block more is refused, since only a tail past the data
// end fails.
constexpr std::uint64_t kV6DataEnd = 0x17F80000;  // 384 MiB member: 32640 blocks in 64 groups

// Two members; a directory, a file inside it, a file whose only extent runs
// from the last block of member 1's group 0 into group 1 and reaches less
// than a block past the file's end, and a root for a group without data.
PayloadSpec v6_base() {
  PayloadSpec s;
  // Member 0's tail sits at block 64, which the tail-edge extent cases rely on. Member 1's tail
  // sits three groups in, past g's extent and below group 5.
  s.tails = {D + 64 * B, D + 3 * kGroupBytes};
  s.root_times = {100, 101, 102, 103};
  // Each used id (2, 3, 5) is below 10, so id 9 loads while ids 10 and 1 are refused.
  s.next_file_id = 10;
  s.files = {
      {"a", 2, 1, 0x10, {200, 201, 202, 203}, 0, {}},
      {"a/f", 3, 0, 0x80, {300, 301, 302, 303}, 8192, {{0, D, 8192, 0}}},
      {"g", 5, 0, 0x21, {500, 501, 502, 503}, 4097, {{0, D + kGroupBytes - B, 8192, 1}}},
  };
  // Member 0 group 0 covers a/f; member 1 groups 0 and 1 cover g's extent, which starts in block
  // 511. Group 5 of member 1 has a root but no data.
  s.roots = {{0, 0, 0, 0x1111}, {1, 0, 1, 0x2222}, {1, 1, 0, 0x3333}, {1, 5, 0, 0x4444}};
  return s;
}

PayloadSpec legacy_base(std::uint32_t version) {
  PayloadSpec s;
  s.version = version;
  s.digit = static_cast<char>('0' + version);
  // f1's last extent ends at 12288, less than a block past its size of 10000. f3 sits on member 1
  // at D, the same place as f1's first blocks on member 0.
  s.tails = {D + 16 * B, D + 16 * B};
  s.files = {
      {"f1", 0, 0, 0, {}, 10000, {{0, D, 8192, 0}, {8192, D + 4 * B, 4096, 0}}},
      {"f2", 0, 0, 0, {}, 0, {}},
      {"f3", 0, 0, 0, {}, 4096, {{0, D, 4096, 1}}},
  };
  return s;
}

// Throws on an unknown path, so a mistyped name fails the test instead of editing nothing.
PayloadFile& file(PayloadSpec& s, const std::string& path) {
  for (PayloadFile& f : s.files) {
    if (f.path == path) return f;
  }
  throw std::logic_error("no file " + path);
}

// The pool gets make_test_pool's default member count, which must match the spec's number of
// tails; otherwise the prefix check refuses the payload.
std::unique_ptr<Pool> load(const PayloadSpec& s) {
  auto pool = make_test_pool(s.version);
  load_checkpoint(*pool, build_payload(s));
  return pool;
}

// Each version's loaded pool must equal a pool filled directly from the spec.
TEST(LoadCheckpoint, LoadsEveryFieldOfEachVersion) {
  for (const PayloadSpec& s : {v6_base(), legacy_base(5), legacy_base(4)}) {
    SCOPED_TRACE(s.version);
    auto expected = make_test_pool(s.version);
    testing::fill_pool(*expected, s);
    testing::expect_same_checkpointed_state(*load(s), *expected);
  }
}

// Legacy payloads carry no ids, kinds or attributes, so these keep their defaults and the id index
// stays empty.
TEST(LoadCheckpoint, LegacyEntriesHaveNoV6Metadata) {
  auto pool = load(legacy_base(4));
  const FileEntry& f1 = pool->files.at("f1");
  EXPECT_EQ(f1.placement, kPlacementAnyMember);
  EXPECT_EQ(f1.file_id, 0u);
  EXPECT_EQ(f1.attributes, 0u);
  EXPECT_EQ(f1.kind, EntryKind::File);
  EXPECT_TRUE(pool->ids.empty());
}

// A change to a base payload and what loading the result gives.
struct Case {
  // The changed payload loads.
  Case(const char* n, std::function<void(PayloadSpec&)> c) : name(n), change(std::move(c)) {}
  // The changed payload is refused with `m`.
  Case(const char* n, std::function<void(PayloadSpec&)> c, ErrorCode e, std::string m)
      : name(n), change(std::move(c)), code(e), message(std::move(m)) {}

  const char* name;
  std::function<void(PayloadSpec&)> change;
  // Defaults to Corrupted because every refusal below is damage to stored data.
  ErrorCode code = ErrorCode::Corrupted;
  std::string message;  // empty: the payload loads
};

// Each case gets its own copy of the base and a fresh pool. A case that should load but throws
// fails on the message comparison with the empty string. A case that should fail but loads fails
// on EXPECT_TRUE.
void run_cases(const PayloadSpec& base, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    PayloadSpec s = base;
    c.change(s);
    auto pool = make_test_pool(s.version);
    try {
      load_checkpoint(*pool, build_payload(s));
      EXPECT_TRUE(c.message.empty()) << c.name << ": loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
      EXPECT_EQ(e.code(), c.code) << c.name;
    }
  }
}

// Root attributes: 0x90 exceeds 0x80, the highest value allowed; 0x18 holds bit 0x08, which 0xB7
// does not allow; 0x01 lacks the directory bit; read-only 0x11 loads. A tail equal to the data end
// passes because only tails past it fail.
TEST(LoadCheckpoint, PrefixTailsAndRootMetadata) {
  const std::string payload = "invalid v4 checkpoint payload";
  const std::string tail = "invalid v4 checkpoint data tail";
  const std::string root = "invalid v6 root metadata";
  run_cases(
      v6_base(),
      {
          {"version digit 5 in v6", [](PayloadSpec& s) { s.digit = '5'; }, ErrorCode::Corrupted, payload},
          {"wrong tag", [](PayloadSpec& s) { s.tag = "SNQ"; }, ErrorCode::Corrupted, payload},
          {"member count", [](PayloadSpec& s) { s.member_count = 3; }, ErrorCode::Corrupted,
           "v4 checkpoint member count differs"},
          {"tails at data start, nothing allocated",
           [](PayloadSpec& s) {
             // With tails at D, every extent would start at or past its tail, so the extents go
             // too.
             s.tails = {D, D};
             for (PayloadFile& f : s.files) f.extents.clear();
           }},
          {"tail at data end", [](PayloadSpec& s) { s.tails[1] = kV6DataEnd; }},
          {"tail not block aligned", [](PayloadSpec& s) { s.tails[0] = D + 64 * B + 1; }, ErrorCode::Corrupted, tail},
          {"tail below data start", [](PayloadSpec& s) { s.tails[0] = D - B; }, ErrorCode::Corrupted, tail},
          {"tail past data end", [](PayloadSpec& s) { s.tails[1] = kV6DataEnd + B; }, ErrorCode::Corrupted, tail},
          {"root normal bit", [](PayloadSpec& s) { s.root_attributes = 0x90; }, ErrorCode::Corrupted, root},
          {"root read-only directory", [](PayloadSpec& s) { s.root_attributes = 0x11; }},
          {"root creation time 0",
           [](PayloadSpec& s) {
             s.root_attributes = 0x11;
             s.root_times[0] = 0;
           },
           ErrorCode::Corrupted, root},
          {"root without directory bit", [](PayloadSpec& s) { s.root_attributes = 0x01; }, ErrorCode::Corrupted, root},
          {"root unknown bit", [](PayloadSpec& s) { s.root_attributes = 0x18; }, ErrorCode::Corrupted, root},
          {"next file id 1", [](PayloadSpec& s) { s.next_file_id = 1; }, ErrorCode::Corrupted, root},
      });
}

// Kind 2 is past Directory in a pool without POSIX metadata. 0x81 puts the normal bit with another
// bit. Id 3 is already held by a/f, so the second insert into the id index fails. Only the
// creation time must be non-zero. A directory's extent count is refused before any extent is read.
TEST(LoadCheckpoint, EntryMetadata) {
  const std::string meta = "invalid v6 entry metadata";
  const auto set = [](const char* path, std::function<void(PayloadFile&)> f) {
    return [=](PayloadSpec& s) { f(file(s, path)); };
  };
  run_cases(
      v6_base(),
      {
          {"kind 2", set("g", [](PayloadFile& f) { f.kind = 2; }), ErrorCode::Corrupted, "invalid v6 entry type"},
          {"directory without directory bit", set("a", [](PayloadFile& f) { f.attributes = 0x20; }),
           ErrorCode::Corrupted, meta},
          {"file with directory bit", set("g", [](PayloadFile& f) { f.attributes = 0x30; }), ErrorCode::Corrupted,
           meta},
          {"attributes 0", set("g", [](PayloadFile& f) { f.attributes = 0; }), ErrorCode::Corrupted, meta},
          {"normal bit with another", set("g", [](PayloadFile& f) { f.attributes = 0x81; }), ErrorCode::Corrupted,
           meta},
          {"unknown bit", set("g", [](PayloadFile& f) { f.attributes = 0x08; }), ErrorCode::Corrupted, meta},
          {"file id of the root", set("g", [](PayloadFile& f) { f.file_id = 1; }), ErrorCode::Corrupted, meta},
          {"file id not below next", set("g", [](PayloadFile& f) { f.file_id = 10; }), ErrorCode::Corrupted, meta},
          {"file id below next", set("g", [](PayloadFile& f) { f.file_id = 9; })},
          {"file id used twice", set("g", [](PayloadFile& f) { f.file_id = 3; }), ErrorCode::Corrupted, meta},
          {"creation time 0", set("g", [](PayloadFile& f) { f.times[0] = 0; }), ErrorCode::Corrupted, meta},
          {"other times 0", set("g",
                                [](PayloadFile& f) {
                                  f.times = {1, 0, 0, 0};
                                })},
          {"directory with a size", set("a", [](PayloadFile& f) { f.size = 1; }), ErrorCode::Corrupted, meta},
          {"directory with an extent",
           set("a",
               [](PayloadFile& f) {
                 f.extents = {{0, D + 8 * B, 4096, 0}};
               }),
           ErrorCode::Corrupted, "directory contains file extents"},
          {"invalid v6 path", set("g", [](PayloadFile& f) { f.path = "a//g"; }), ErrorCode::Corrupted,
           "checkpoint file record 2: invalid v6 path component"},
          {"parent missing",
           [](PayloadSpec& s) {
             // x/y sorts last in the table, index 3, and its parent x is not in the table.
             s.files.push_back({"x/y", 7, 0, 0x80, {1, 1, 1, 1}, 0, {}});
           },
           ErrorCode::Corrupted, "checkpoint file record 3: file not found: x"},
          {"parent missing two levels up",
           [](PayloadSpec& s) {
             // a/x/y sorts between a/f and g, so its index is 2. The missing ancestor reported is
             // its direct parent, a/x.
             s.files.push_back({"a/x/y", 7, 0, 0x80, {1, 1, 1, 1}, 0, {}});
           },
           ErrorCode::Corrupted, "checkpoint file record 2: file not found: a/x"},
          {"parent is a file",
           [](PayloadSpec& s) {
             s.files.push_back({"g/h", 7, 0, 0x80, {1, 1, 1, 1}, 0, {}});
           },
           ErrorCode::Corrupted, "checkpoint file record 3: parent is not a directory"},
          {"duplicate path",
           [](PayloadSpec& s) {
             // The duplicate leaves the table size unchanged, which load_file_record reports under
             // its own message, not a per-record one.
             s.files.push_back({"g", 7, 0, 0x80, {1, 1, 1, 1}, 0, {}});
           },
           ErrorCode::Corrupted, "duplicate file in v4 checkpoint"},
      });
}

// Worked edges with 4096-byte blocks: an 8192-byte extent in a 4097-byte file overshoots by 4095
// and loads, but overshoots by 4096 in a 4096-byte file and fails. An extent at D+63·B with one
// block ends exactly at member 0's tail. A 4097-byte length rounds to two blocks, which pass that
// tail. Starting at 2^64−4096 with 8192 bytes trips the overflow test.
TEST(LoadCheckpoint, Extents) {
  const std::string bad = "invalid v4 checkpoint extent";
  const auto extents_of = [](const char* path, std::uint64_t size, std::vector<testing::PayloadExtent> x) {
    return [=](PayloadSpec& s) {
      file(s, path).size = size;
      file(s, path).extents = x;
    };
  };
  run_cases(
      v6_base(),
      {
          {"reaches less than a block past the size", extents_of("a/f", 4097, {{0, D, 8192, 0}})},
          {"reaches a whole block past the size", extents_of("a/f", 4096, {{0, D, 8192, 0}}), ErrorCode::Corrupted,
           bad},
          {"starts at the size", extents_of("a/f", 4096, {{0, D, 4096, 0}, {4096, D + B, 100, 0}}),
           ErrorCode::Corrupted, bad},
          {"any extent in an empty file", extents_of("a/f", 0, {{0, D, 100, 0}}), ErrorCode::Corrupted, bad},
          {"partial last extent", extents_of("a/f", 5000, {{0, D, 4096, 0}, {4096, D + B, 904, 0}})},
          {"hole between extents", extents_of("a/f", 20000, {{0, D, 4096, 0}, {8192, D + B, 4096, 0}})},
          {"out of logical order", extents_of("a/f", 8192, {{4096, D + B, 4096, 0}, {0, D, 4096, 0}}),
           ErrorCode::Corrupted, bad},
          {"overlapping logically", extents_of("a/f", 16384, {{0, D, 8192, 0}, {4096, D + 2 * B, 4096, 0}}),
           ErrorCode::Corrupted, bad},
          {"member out of range", extents_of("a/f", 4096, {{0, D, 4096, 2}}), ErrorCode::Corrupted, bad},
          {"length 0", extents_of("a/f", 4096, {{0, D, 0, 0}}), ErrorCode::Corrupted, bad},
          {"logical offset unaligned", extents_of("a/f", 8192, {{1, D, 4096, 0}}), ErrorCode::Corrupted, bad},
          {"physical offset unaligned", extents_of("a/f", 4096, {{0, D + 1, 4096, 0}}), ErrorCode::Corrupted, bad},
          {"below data start", extents_of("a/f", 4096, {{0, D - B, 4096, 0}}), ErrorCode::Corrupted, bad},
          {"ends at the tail", extents_of("a/f", 4096, {{0, D + 63 * B, 4096, 0}})},
          {"starts at the tail", extents_of("a/f", 4096, {{0, D + 64 * B, 4096, 0}}), ErrorCode::Corrupted, bad},
          {"starts past the tail", extents_of("a/f", 4096, {{0, D + 65 * B, 4096, 0}}), ErrorCode::Corrupted, bad},
          {"runs past the tail", extents_of("a/f", 8192, {{0, D + 63 * B, 8192, 0}}), ErrorCode::Corrupted, bad},
          {"partial block past the tail", extents_of("a/f", 4097, {{0, D + 63 * B, 4097, 0}}), ErrorCode::Corrupted,
           bad},
          {"end overflows", extents_of("a/f", UINT64_MAX, {{UINT64_MAX - 4095, D, 8192, 0}}), ErrorCode::Corrupted,
           bad},
          {"blocks shared by two files",
           [](PayloadSpec& s) {
             // g's extent now shares a/f's second block on member 0. Each extent passes its own
             // checks, so only the free-space rebuild finds the overlap.
             file(s, "g").extents = {{0, D + B, 8192, 0}};
           },
           ErrorCode::Corrupted, "v4 checkpoint has overlapping data blocks"},
      });
}

// Each member has 64 groups, so group 63 is the last that loads and 64 is refused. A second (1, 5)
// entry fails the map insert. Removing member 1 group 1 refuses the load because g's extent
// reaches into it. Group 5 holds no data, so its root is optional.
TEST(LoadCheckpoint, ChecksumRoots) {
  const std::string map = "invalid v6 checkpoint checksum map";
  const std::string missing = "v6 checkpoint is missing a live checksum root";
  const auto without_root = [](std::uint8_t member, std::uint64_t group) {
    return [=](PayloadSpec& s) {
      std::erase_if(s.roots,
                    [&](const testing::PayloadRoot& r) { return r.member == member && r.group == group; });
    };
  };
  run_cases(v6_base(),
            {
                {"member out of range",
                 [](PayloadSpec& s) {
                   s.roots.push_back({2, 7, 0, 1});
                 },
                 ErrorCode::Corrupted, map},
                {"slot 2",
                 [](PayloadSpec& s) {
                   s.roots.push_back({0, 7, 2, 1});
                 },
                 ErrorCode::Corrupted, map},
                {"last group",
                 [](PayloadSpec& s) {
                   s.roots.push_back({0, 63, 1, 1});
                 }},
                {"group past the last",
                 [](PayloadSpec& s) {
                   s.roots.push_back({0, 64, 0, 1});
                 },
                 ErrorCode::Corrupted, map},
                {"group given twice",
                 [](PayloadSpec& s) {
                   s.roots.push_back({1, 5, 1, 9});
                 },
                 ErrorCode::Corrupted, map},
                {"no roots, no files",
                 [](PayloadSpec& s) {
                   s.roots.clear();
                   s.files.clear();
                 }},
                {"live group without root", without_root(0, 0), ErrorCode::Corrupted, missing},
                {"second group of an extent without root", without_root(1, 1), ErrorCode::Corrupted, missing},
                {"group without data needs no root", without_root(1, 5)},
            });
}

// The loader's order is: cursor finish before the free-space rebuild; parent tree before checksum
// roots; a directory's extent count before its extents. The extent {0, 1, 0, 9} would fail every
// extent test, yet the count check fires first.
TEST(LoadCheckpoint, PayloadLengthAndOrderOfChecks) {
  const std::string trailing = "invalid journal payload length";
  const std::string truncated = "truncated journal payload";
  run_cases(v6_base(),
            {
                {"one trailing byte", [](PayloadSpec& s) { s.trailing = {0}; }, ErrorCode::Corrupted, trailing},
                // The free-space rebuild comes last: trailing bytes are found first.
                {"trailing byte and shared blocks",
                 [](PayloadSpec& s) {
                   s.trailing = {0};
                   file(s, "g").extents = {{0, D, 4096, 0}};
                 },
                 ErrorCode::Corrupted, trailing},
                // The tree is checked before the checksum roots are read.
                {"missing parent and bad root",
                 [](PayloadSpec& s) {
                   s.files.push_back({"x/y", 7, 0, 0x80, {1, 1, 1, 1}, 0, {}});
                   s.roots.push_back({9, 0, 0, 0});
                 },
                 ErrorCode::Corrupted, "checkpoint file record 3: file not found: x"},
                {"extent count of a directory before its extents are read",
                 [](PayloadSpec& s) {
                   file(s, "a").extents = {{0, 1, 0, 9}};
                 },
                 ErrorCode::Corrupted, "directory contains file extents"},
            });
  // Cuts at 0, inside the tag, halfway and one byte short each run a read past the end, so the
  // truncation error comes before any field check.
  for (const PayloadSpec& base : {v6_base(), legacy_base(4)}) {
    const Bytes full = build_payload(base);
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, full.size() / 2, full.size() - 1}) {
      auto pool = make_test_pool(base.version);
      try {
        load_checkpoint(*pool, ConstByteSpan(full).first(cut));
        ADD_FAILURE() << "payload cut to " << cut << " loaded";
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), truncated) << cut;
        EXPECT_EQ(e.code(), ErrorCode::Corrupted);
      }
    }
  }
}

// Legacy names are flat: a slash in f2, record 1, is refused, while a trailing dot is allowed.
// Moving f3 to member 0 puts it on f1's first block, found only by the free-space rebuild.
TEST(LoadCheckpoint, LegacyVersions) {
  for (std::uint32_t v : {4u, 5u}) {
    SCOPED_TRACE(v);
    run_cases(legacy_base(v),
              {
                  {"digit of the other legacy version", [v](PayloadSpec& s) { s.digit = v == 4 ? '5' : '4'; },
                   ErrorCode::Corrupted, "invalid v4 checkpoint payload"},
                  {"name with a slash", [](PayloadSpec& s) { file(s, "f2").path = "a/b"; }, ErrorCode::Corrupted,
                   "checkpoint file record 1: invalid file name"},
                  {"name ending in a dot", [](PayloadSpec& s) { file(s, "f2").path = "f2."; }},
                  {"duplicate name", [](PayloadSpec& s) { s.files.push_back(s.files[1]); }, ErrorCode::Corrupted,
                   "duplicate file in v4 checkpoint"},
                  {"blocks shared by two files", [](PayloadSpec& s) { file(s, "f3").extents[0].member = 0; },
                   ErrorCode::Corrupted, "v4 checkpoint has overlapping data blocks"},
                  {"one trailing byte", [](PayloadSpec& s) { s.trailing = {0}; }, ErrorCode::Corrupted,
                   "invalid journal payload length"},
              });
  }
}

}  // namespace
}  // namespace teskar
