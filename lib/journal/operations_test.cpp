/*
 * Round-trips every journal operation through its encoder and decoder for format versions 1 to 6.
 * It then checks that every shortened payload fails as truncated and that a payload with one extra
 * byte fails as an invalid length. all_cases builds one Case per operation and version, and decode
 * consumes the code byte before the case's own check compares the decoded value with the original.
 * Further tests pin the byte layouts field by field with le and path_field, check path validation
 * per version and the encoders' size limits, and use RecordingChecks to see when
 * decode_write_operation calls its WriteDecodeChecks hooks.
 */
#include "lib/journal/operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "lib/journal/write_operation.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using testing::error_of;
using testing::ThrownError;

// One encoded operation and a way to decode it (after its code byte) and
// tell whether the result equals what was encoded.
struct Case {
  std::string name;
  std::uint32_t version;
  OperationCode code;
  Bytes payload;
  // Reads from a cursor already past the code byte and compares the decoded operation with the one
  // make_case captured.
  std::function<bool(PayloadCursor&)> decodes_to_original;
};

template <typename Op>
Case make_case(std::string name, std::uint32_t version, OperationCode code, const Op& op,
               const std::function<Bytes(const Op&, std::uint32_t)>& encode, Op (*decode)(PayloadCursor&)) {
  // The payload is encoded once at the case's version. The lambda holds its own copy of op and the
  // decoder pointer, so the Case stays usable after the caller's op is gone.
  return {std::move(name), version, code, encode(op, version),
          [op, decode](PayloadCursor& cursor) { return decode(cursor) == op; }};
}

// Two extents and two page root updates; the length 3 * 4096 = 12288 is what RecordingChecks
// reports as "header 12288/2".
WriteOperation v6_write() {
  WriteOperation w;
  w.path = "dir/file";
  w.offset = 8192;
  w.length = 3 * 4096;
  w.new_size = 20000;
  w.extents = {{0, 0x10000000, 4096}, {2, 0x10200000, 8192}};
  w.page_updates = {{0, 0, 1, 0x1122334455667788}, {2, 1, 0, 42}};
  w.time = 133000000000000000;
  return w;
}

std::vector<Case> all_cases() {
  using W = WriteOperation;
  std::vector<Case> cases;
  for (std::uint32_t v : {1u, 2u, 3u, 4u, 5u, 6u}) {
    const std::string at = " v" + std::to_string(v);
    // Only v6 gets a path with a slash, because before v6 take_path checks names with
    // validate_file_name, which refuses "a/b".
    const std::string path = v == 6 ? "dir/name.txt" : "name.txt";
    // The v2 layout holds only the path and this one byte, so the remaining fields stay zero
    // before v6 for the decoded value to compare equal.
    CreateOperation create{path, static_cast<std::uint8_t>(v < 3 ? 1 : 255), 0, 0, 0};
    if (v == 6) create = {path, 255, 1, 0x10, 133000000000000001};
    cases.push_back(make_case<CreateOperation>("create" + at, v, OperationCode::Create, create,
                                               encode_create_operation, decode_create_operation));
    // Times are set only at v6 and stay zero below it, as in the create case.
    const std::uint64_t time = v == 6 ? 133000000000000002 : 0;
    cases.push_back(make_case<ResizeOperation>("resize" + at, v, OperationCode::Resize, {path, 1ull << 40, time},
                                               encode_resize_operation, decode_resize_operation));
    cases.push_back(make_case<DeleteOperation>("delete" + at, v, OperationCode::Delete, {path, time},
                                               encode_delete_operation, decode_delete_operation));
    cases.push_back(make_case<RenameOperation>("rename" + at, v, OperationCode::Rename, {path, "other", time},
                                               encode_rename_operation, decode_rename_operation));
  }
  // decode_write_operation also takes a checks pointer (used further down), so its own address
  // would not fit Op (*)(PayloadCursor&). A captureless lambda converts to that type.
  auto decode_write = [](PayloadCursor& c) { return decode_write_operation(c); };
  // Fields of the v1 layout: path, offset, physical offset and length; the same value is used at
  // v1 and v2.
  W legacy;
  legacy.path = "f";
  legacy.offset = 5;
  legacy.physical_offset = 0x400000;
  legacy.length = 77;
  // Fields of the v3 layout: no physical offset, new size, page updates or time, only extents.
  W appended;
  appended.path = "f";
  appended.offset = 100;
  appended.length = 9000;
  appended.extents = {{0, 0x8000000, 5000}, {1, 0x8001000, 4000}};
  // Keeps the extents and new_size but drops page updates and time and uses a path without a
  // slash, so the v4 and v5 round trips expect those layouts to carry the extents and new_size.
  W cow = v6_write();
  cow.page_updates.clear();
  cow.time = 0;
  cow.path = "file";
  cases.push_back(make_case<W>("write v1", 1, OperationCode::Write, legacy, encode_write_operation, decode_write));
  cases.push_back(make_case<W>("write v2", 2, OperationCode::Write, legacy, encode_write_operation, decode_write));
  cases.push_back(make_case<W>("write v3", 3, OperationCode::Write, appended, encode_write_operation, decode_write));
  cases.push_back(make_case<W>("write v4", 4, OperationCode::Write, cow, encode_write_operation, decode_write));
  cases.push_back(make_case<W>("write v5", 5, OperationCode::Write, cow, encode_write_operation, decode_write));
  cases.push_back(make_case<W>("write v6", 6, OperationCode::Write, v6_write(), encode_write_operation, decode_write));
  const SetMetadataOperation meta{77, 0x21, 1, 0, 3, 4};
  const OverwriteOperation overwrite{"dir/x", 0x80, 133000000000000003};
  // These encoders take no version, so the wrapping lambdas ignore it; both operations are tested
  // only at v6.
  cases.push_back(make_case<SetMetadataOperation>(
      "set metadata v6", 6, OperationCode::SetMetadata, meta,
      [](const SetMetadataOperation& op, std::uint32_t) { return encode_set_metadata_operation(op); },
      decode_set_metadata_operation));
  cases.push_back(make_case<OverwriteOperation>(
      "overwrite v6", 6, OperationCode::Overwrite, overwrite,
      [](const OverwriteOperation& op, std::uint32_t) { return encode_overwrite_operation(op); },
      decode_overwrite_operation));
  return cases;
}

// Decodes `payload` as the case's operation, from its code byte on.
bool decode(const Case& c, ConstByteSpan payload) {
  // The first byte of every payload must be the operation's code; the check in each case then
  // decodes the rest.
  PayloadCursor cursor(payload, c.version);
  EXPECT_EQ(cursor.take_u8(), static_cast<std::uint8_t>(c.code)) << c.name;
  return c.decodes_to_original(cursor);
}

TEST(JournalOperations, EveryOperationDecodesToWhatWasEncoded) {
  for (const Case& c : all_cases()) {
    EXPECT_TRUE(decode(c, c.payload)) << c.name;
  }
}

TEST(JournalOperations, EveryCutOffPayloadIsTruncated) {
  for (const Case& c : all_cases()) {
    // Sizes start at 1, so the code byte always survives and the error comes from the decoder. The
    // legacy v1 write, 1+3+8+8+4 = 24 bytes, is cut to every size from 1 to 23. Cuts inside a path
    // field give the same error because take_path reports truncation before validating.
    for (std::size_t size = 1; size < c.payload.size(); ++size) {
      const ConstByteSpan cut = ConstByteSpan(c.payload).first(size);
      // ASSERT stops at the first mismatch, so one broken decoder does not report every one of its
      // cut sizes.
      ASSERT_EQ(error_of([&] { decode(c, cut); }),
                (ThrownError{ErrorCode::Corrupted, "truncated journal payload"}))
          << c.name << " cut to " << size;
    }
  }
}

TEST(JournalOperations, OneExtraByteIsAnInvalidLength) {
  for (const Case& c : all_cases()) {
    Bytes longer = c.payload;
    // A zero byte after the last field must be caught by each decoder's call to finish.
    longer.push_back(0);
    EXPECT_EQ(error_of([&] { decode(c, longer); }),
              (ThrownError{ErrorCode::Corrupted, "invalid journal payload length"}))
        << c.name;
  }
}

// Appends `value` as `width` little-endian bytes: the expected layouts below
// are spelled out field by field, independently of the encoders.
void le(Bytes& out, std::uint64_t value, int width) {
  // Shifting right by 8*i and casting keeps byte i, least significant first; 0x0102 with width 2
  // appends 0x02 then 0x01.
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void path_field(Bytes& out, std::string_view path) {
  // A two-byte length, then the raw bytes: the form take_path reads.
  le(out, path.size(), 2);
  out.insert(out.end(), path.begin(), path.end());
}

TEST(JournalOperations, WriteLayoutsAreFixedFieldByField) {
  WriteOperation w = v6_write();
  // Set so the v1 layout shows it, while the v3 and v6 layouts show it is not written.
  w.physical_offset = 0x123456;

  // Write code byte; then the path, offset u64, length u32, new size u64 and a one-byte extent
  // count.
  Bytes v6 = {2};
  path_field(v6, "dir/file");
  le(v6, 8192, 8), le(v6, 3 * 4096, 4), le(v6, 20000, 8), le(v6, 2, 1);
  // Each extent is member u8, physical offset u64 and length u32.
  le(v6, 0, 1), le(v6, 0x10000000, 8), le(v6, 4096, 4);
  le(v6, 2, 1), le(v6, 0x10200000, 8), le(v6, 8192, 4);
  // One-byte page update count, then four fields per update (u8, u64, u8, u64), and the time last.
  le(v6, 2, 1);
  le(v6, 0, 1), le(v6, 0, 8), le(v6, 1, 1), le(v6, 0x1122334455667788, 8);
  le(v6, 2, 1), le(v6, 1, 8), le(v6, 0, 1), le(v6, 42, 8);
  le(v6, 133000000000000000, 8);
  EXPECT_EQ(encode_write_operation(w, 6), v6);

  // The v3 layout stops after the extents: no new size, page updates or time.
  Bytes v3 = {2};
  path_field(v3, "dir/file");
  le(v3, 8192, 8), le(v3, 3 * 4096, 4), le(v3, 2, 1);
  le(v3, 0, 1), le(v3, 0x10000000, 8), le(v3, 4096, 4);
  le(v3, 2, 1), le(v3, 0x10200000, 8), le(v3, 8192, 4);
  EXPECT_EQ(encode_write_operation(w, 3), v3);

  // The v1 layout has no extents; the physical offset sits between the offset and the length.
  Bytes v1 = {2};
  path_field(v1, "dir/file");
  le(v1, 8192, 8), le(v1, 0x123456, 8), le(v1, 3 * 4096, 4);
  EXPECT_EQ(encode_write_operation(w, 1), v1);
}

TEST(JournalOperations, OtherLayoutsAreFixedFieldByField) {
  // Create code 1: path, two single bytes, a u32 and a u64 time.
  Bytes create_v6 = {1};
  path_field(create_v6, "d");
  le(create_v6, 255, 1), le(create_v6, 1, 1), le(create_v6, 0x10, 4), le(create_v6, 99, 8);
  EXPECT_EQ(encode_create_operation({"d", 255, 1, 0x10, 99}, 6), create_v6);

  Bytes create_v2 = {1};
  path_field(create_v2, "d");
  le(create_v2, 1, 1);
  EXPECT_EQ(encode_create_operation({"d", 1, 1, 0x10, 99}, 2), create_v2);  // v6 fields are not written

  Bytes rename_v6 = {5};
  path_field(rename_v6, "a"), path_field(rename_v6, "b/c"), le(rename_v6, 7, 8);
  EXPECT_EQ(encode_rename_operation({"a", "b/c", 7}, 6), rename_v6);

  // Set metadata (code 6) has no path: u64, u32, then four u64 fields.
  Bytes meta = {6};
  le(meta, 1, 8), le(meta, 0xFFFFFFFF, 4), le(meta, 11, 8), le(meta, 0, 8), le(meta, 13, 8), le(meta, 14, 8);
  EXPECT_EQ(encode_set_metadata_operation({1, 0xFFFFFFFF, 11, 0, 13, 14}), meta);

  Bytes overwrite = {7};
  path_field(overwrite, "f"), le(overwrite, 0x20, 4), le(overwrite, 5, 8);
  EXPECT_EQ(encode_overwrite_operation({"f", 0x20, 5}), overwrite);
}

TEST(JournalOperations, DecodersValidatePathsForTheVersion) {
  // Encoding at the same version accepts these paths; only the decoder's take_path refuses them,
  // with InvalidName rather than Corrupted.
  const Bytes v6_bad = encode_delete_operation({"a/", 1}, 6);
  PayloadCursor v6_cursor(v6_bad, 6);
  // Skips the code byte, as decode does for the other tests.
  v6_cursor.take_u8();
  EXPECT_EQ(error_of([&] { decode_delete_operation(v6_cursor); }),
            (ThrownError{ErrorCode::InvalidName, "empty path component"}));

  const Bytes v4_bad = encode_rename_operation({"a", "b/c", 0}, 4);
  PayloadCursor v4_cursor(v4_bad, 4);
  v4_cursor.take_u8();
  EXPECT_EQ(error_of([&] { decode_rename_operation(v4_cursor); }),
            (ThrownError{ErrorCode::InvalidName, "invalid file name"}));
}

TEST(JournalOperations, EncodersRefuseWhatTheFieldsCannotHold) {
  // 1025 bytes is one past the path field limit, so put_path throws before anything is appended.
  EXPECT_EQ(error_of([] { encode_delete_operation({std::string(1025, 'a'), 0}, 4); }),
            (ThrownError{ErrorCode::InvalidName, "file path too long"}));
  WriteOperation w = v6_write();
  // 256 entries cannot fit the one-byte extent or page update count, so encoding throws
  // std::length_error.
  w.extents.assign(256, WriteExtent{0, 0x10000000, 4096});
  EXPECT_THROW(encode_write_operation(w, 4), std::length_error);
  w = v6_write();
  w.page_updates.assign(256, PageRootUpdate{});
  EXPECT_THROW(encode_write_operation(w, 6), std::length_error);
}

// Records the order of the write decoder's checks; throws at `stop_at`.
class RecordingChecks : public WriteDecodeChecks {
 public:
  // With the default, note never throws, since each event text begins with a word and a space.
  explicit RecordingChecks(std::string stop_at = "") : stop_at_(std::move(stop_at)) {}

  void target_read(const WriteOperation& op) override { note("target " + op.path); }
  // n is the extent count read with the header.
  void header_read(const WriteOperation& op, std::uint8_t n) override {
    note("header " + std::to_string(op.length) + "/" + std::to_string(n));
  }
  // Reports the member of the extent just appended, so it runs once per extent as each is read.
  void extent_read(const WriteOperation& op) override { note("extent " + std::to_string(op.extents.back().member)); }
  void page_count_read(const WriteOperation&, std::uint8_t n) override { note("pages " + std::to_string(n)); }
  void page_update_read(const WriteOperation& op) override {
    note("page " + std::to_string(op.page_updates.back().group));
  }

  std::vector<std::string> seen;

 private:
  void note(const std::string& event) {
    seen.push_back(event);
    // NotFound is used so this throw cannot be mistaken for the decoder's Corrupted errors.
    if (event == stop_at_) throw Error(ErrorCode::NotFound, "stopped at " + event);
  }
  std::string stop_at_;
};

TEST(WriteDecodeChecks, RunAsTheirFieldsAreRead) {
  const Bytes payload = encode_write_operation(v6_write(), 6);
  RecordingChecks checks;
  PayloadCursor cursor(payload, 6);
  cursor.take_u8();
  EXPECT_EQ(decode_write_operation(cursor, &checks), v6_write());
  // The time field has no hook, so "page 1" is the last event.
  EXPECT_EQ(checks.seen, (std::vector<std::string>{"target dir/file", "header 12288/2", "extent 0", "extent 2",
                                                    "pages 2", "page 0", "page 1"}));
}

TEST(WriteDecodeChecks, ACheckThatFailsComesBeforeLaterTruncation) {
  const Bytes payload = encode_write_operation(v6_write(), 6);
  // The checks run as fields are read, so the throw at "extent 2" comes before the decoder reaches
  // the missing last byte.
  const ConstByteSpan cut = ConstByteSpan(payload).first(payload.size() - 1);  // the time is cut off
  RecordingChecks checks("extent 2");
  PayloadCursor cursor(cut, 6);
  cursor.take_u8();
  EXPECT_EQ(error_of([&] { decode_write_operation(cursor, &checks); }),
            (ThrownError{ErrorCode::NotFound, "stopped at extent 2"}));
}

TEST(WriteDecodeChecks, LegacyLayoutReportsOnlyItsTarget) {
  WriteOperation w;
  w.path = "f";
  w.length = 1;
  // At v2 the write has no extents or page updates, so only the target hook fires.
  const Bytes payload = encode_write_operation(w, 2);
  RecordingChecks checks;
  PayloadCursor cursor(payload, 2);
  cursor.take_u8();
  decode_write_operation(cursor, &checks);
  EXPECT_EQ(checks.seen, (std::vector<std::string>{"target f"}));
}

}  // namespace
}  // namespace teskar
