// The callbacks on a v6 pool, called as the platform calls them.

#include "tools/mount/callbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "lib/files/queries.h"
#include "platform/fsp/dir_info.h"
#include "tools/mount/testing/callback_fixture.h"

namespace teskar::mount {
namespace {

using testing::CapturedErrors;
using testing::Opened;

// Fixture that mounts a version 6 pool, plus helpers that drive the read and write callbacks
// directly and check results against the pool's own queries.
class V6Callbacks : public testing::CallbackTest {
 protected:
  void SetUp() override { mount(6); }

  // The zero-filled buffer is thrown away afterwards, so callers see only the returned status and
  // the count written to `done`.
  fsp::NtStatus read_at(fsp::FileContext context, std::uint64_t offset, std::size_t length, std::uint32_t& done) {
    std::vector<std::uint8_t> buffer(length);
    return table().read(fs, context, buffer, offset, done);
  }
  // The FileInfo the write callback fills is discarded; the tests check the bytes through read_all
  // instead.
  fsp::NtStatus write_at(fsp::FileContext context, const std::string& bytes, std::uint64_t offset, bool to_end,
                         bool constrained, std::uint32_t& done) {
    fsp::FileInfo info;
    return table().write(fs, context, as_bytes(bytes), offset, to_end, constrained, done, info);
  }
  // Asks the library for the size rather than a callback, so a check sees what the pool holds and
  // not what a handle reports.
  std::uint64_t size_of(const std::string& path) { return file_info(pool(), path).size; }
};

TEST_F(V6Callbacks, WindowsNamesAreRefusedBeforeTheLibraryIsAsked) {
  // Reserved device names in any letter case, with or without an extension, a trailing dot, a
  // trailing space and a stream colon must all be refused.
  const char16_t* refused[] = {u"\\CON.txt", u"\\com1", u"\\LPT9.log", u"\\dot.", u"\\space ", u"\\a:stream"};
  CapturedErrors errors;
  for (const char16_t* name : refused) {
    EXPECT_EQ(open(name).status, fsp::kStatusObjectNameInvalid);
    EXPECT_EQ(create(name).status, fsp::kStatusObjectNameInvalid);
  }
  // No path in the pool and no logged error show that the refusal happens before the library is
  // asked for anything.
  EXPECT_TRUE(all_paths().empty());
  EXPECT_EQ(errors.text(), "");
  EXPECT_EQ(open(u"\\CONSOLE").status, fsp::kStatusObjectNameNotFound);  // a valid name, just not there
  // A name that only begins with a device name is ordinary and can be created.
  const Opened console = create(u"\\CONSOLE");
  EXPECT_EQ(console.status, fsp::kStatusSuccess);
  release(console.context);
}

TEST_F(V6Callbacks, CreatedFilesAndDirectoriesReportTheirEntries) {
  const Opened dir = create(u"\\docs", fsp::kFileDirectoryFile);
  ASSERT_EQ(dir.status, fsp::kStatusSuccess);
  // A new directory reports only the directory attribute, and its index number equals the file id
  // the pool gave the entry.
  EXPECT_EQ(dir.info.file_attributes, fsp::kFileAttributeDirectory);
  EXPECT_EQ(dir.info.index_number, file_info(pool(), "docs").file_id);
  const Opened file = create(u"\\docs\\a.txt", 0, fsp::kFileAttributeReadOnly);
  ASSERT_EQ(file.status, fsp::kStatusSuccess);
  const FileInfo entry = file_info(pool(), "docs/a.txt");
  EXPECT_EQ(file.info.file_attributes, fsp::kFileAttributeReadOnly);
  EXPECT_EQ(file.info.creation_time, entry.creation_time);
  EXPECT_EQ(file.info.change_time, entry.change_time);
  EXPECT_EQ(file.info.index_number, entry.file_id);
  // Creating an existing name collides, and the root counts as existing even though it is never
  // created.
  EXPECT_EQ(create(u"\\docs\\a.txt").status, fsp::kStatusObjectNameCollision);
  EXPECT_EQ(create(u"\\", fsp::kFileDirectoryFile).status, fsp::kStatusObjectNameCollision);
  release(file.context);
  release(dir.context);
  // Releasing both handles must leave no OpenFile behind in the context.
  EXPECT_TRUE(context->open_files.empty());
}

TEST_F(V6Callbacks, ReadsStopAtTheEndOfTheFile) {
  make_file(u"\\f", "0123456789");
  const Opened f = open(u"\\f");
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    fsp::NtStatus status;
    std::uint32_t done;
  };
  // Traced on the 10-byte file: offset 5 with length 100 yields 10 − 5 = 5 bytes, and any
  // non-empty read at or past offset 10 is EndOfFile with nothing read. A zero-length read
  // succeeds even at offset 100.
  const Case cases[] = {
      {0, 4, fsp::kStatusSuccess, 4},    {5, 100, fsp::kStatusSuccess, 5},  {9, 1, fsp::kStatusSuccess, 1},
      {10, 1, fsp::kStatusEndOfFile, 0}, {11, 1, fsp::kStatusEndOfFile, 0}, {100, 0, fsp::kStatusSuccess, 0},
  };
  for (const Case& c : cases) {
    // The 99 is a sentinel that proves the callback overwrites `done` in every case, including the
    // failing ones.
    std::uint32_t done = 99;
    EXPECT_EQ(read_at(f.context, c.offset, c.length, done), c.status) << c.offset;
    EXPECT_EQ(done, c.done) << c.offset;
  }
  release(f.context);
}

TEST_F(V6Callbacks, WritesAtOffsetsAtTheEndAndConstrained) {
  struct Case {
    std::string name;
    std::uint64_t offset;
    std::string bytes;
    bool to_end;
    bool constrained;
    std::uint32_t done;
    std::string result;
  };
  // Traced on "0123456789": an ordinary write at 8 grows the file to 11 bytes, and to_end ignores
  // the offset of 3 and writes at 10. A constrained write never grows the file, so at 8 only 10 −
  // 8 = 2 of 3 bytes land. At or past 10, or with to_end, it writes nothing and still succeeds.
  const Case cases[] = {
      {"over", 2, "XY", false, false, 2, "01XY456789"},
      {"grow", 8, "XYZ", false, false, 3, "01234567XYZ"},
      {"append", 3, "XY", true, false, 2, "0123456789XY"},
      {"paging at end", 10, "XY", false, true, 0, "0123456789"},
      {"paging past end", 12, "XY", false, true, 0, "0123456789"},
      {"paging cut", 8, "XYZ", false, true, 2, "01234567XY"},
      {"paging inside", 1, "XY", false, true, 2, "0XY3456789"},
      {"paging to end", 0, "XY", true, true, 0, "0123456789"},
  };
  for (const Case& c : cases) {
    // Each case widens its ASCII name into its own file, so no case sees another's bytes.
    const std::u16string name = u"\\" + std::u16string(c.name.begin(), c.name.end());
    make_file(name.c_str(), "0123456789");
    const Opened f = open(name.c_str());
    std::uint32_t done = 99;
    EXPECT_EQ(write_at(f.context, c.bytes, c.offset, c.to_end, c.constrained, done), fsp::kStatusSuccess) << c.name;
    EXPECT_EQ(done, c.done) << c.name;
    EXPECT_EQ(read_all(f.context), c.result) << c.name;
    release(f.context);
  }
}

TEST_F(V6Callbacks, AllocationSizeOnlyEverShrinksTheFile) {
  make_file(u"\\f", std::string(10000, 'x'));
  const Opened f = open(u"\\f");
  fsp::FileInfo info;
  // Setting the allocation size above the file size leaves the 10000 bytes alone. 12288 is 10000
  // rounded up to whole 4096-byte units (3 × 4096).
  EXPECT_EQ(table().set_file_size(fs, f.context, 20000, true, info), fsp::kStatusSuccess);
  EXPECT_EQ(size_of("f"), 10000u);
  EXPECT_EQ(info.file_size, 10000u);
  EXPECT_EQ(info.allocation_size, 12288u);
  // An allocation size below the file size truncates the file, here to 5000 bytes.
  EXPECT_EQ(table().set_file_size(fs, f.context, 5000, true, info), fsp::kStatusSuccess);
  EXPECT_EQ(size_of("f"), 5000u);
  // A plain size change to 7000 extends the file; 8192 is 7000 rounded up to 2 × 4096.
  EXPECT_EQ(table().set_file_size(fs, f.context, 7000, false, info), fsp::kStatusSuccess);
  EXPECT_EQ(size_of("f"), 7000u);
  EXPECT_EQ(info.allocation_size, 8192u);
  // Asking for 8000 bytes returns only the 7000 the file holds, and the 2000 bytes added by the
  // extension read as zeros.
  EXPECT_EQ(read_all(f.context, 8000), std::string(5000, 'x') + std::string(2000, '\0'));
  release(f.context);
}

TEST_F(V6Callbacks, DeleteOnCloseRemovesTheEntryAtCleanupAndTheHandleIsThenPending) {
  make_file(u"\\gone", "data");
  const Opened f = open(u"\\gone", fsp::kFileDeleteOnClose);
  ASSERT_EQ(f.status, fsp::kStatusSuccess);
  // can_delete only checks; the entry goes away at the cleanup that carries the delete flag.
  EXPECT_EQ(table().can_delete(fs, f.context, u"\\gone"), fsp::kStatusSuccess);
  table().cleanup(fs, f.context, u"\\gone", fsp::kCleanupDelete);
  EXPECT_TRUE(all_paths().empty());
  fsp::FileInfo info;
  std::uint32_t done = 0;
  // Once its entry is gone, the handle answers DeletePending to every request that needs the file.
  // A flush with no FileInfo to fill still succeeds.
  EXPECT_EQ(table().get_file_info(fs, f.context, info), fsp::kStatusDeletePending);
  EXPECT_EQ(read_at(f.context, 0, 4, done), fsp::kStatusDeletePending);
  EXPECT_EQ(write_at(f.context, "x", 0, false, false, done), fsp::kStatusDeletePending);
  EXPECT_EQ(table().rename(fs, f.context, u"\\gone", u"\\back", false), fsp::kStatusDeletePending);
  EXPECT_EQ(table().flush(fs, f.context, nullptr), fsp::kStatusSuccess);
  EXPECT_EQ(table().flush(fs, f.context, &info), fsp::kStatusDeletePending);
  table().cleanup(fs, f.context, u"\\gone", fsp::kCleanupDelete);  // a second cleanup does nothing
  // Close is what frees the handle's OpenFile, even after the entry is already deleted.
  table().close(fs, f.context);
  EXPECT_TRUE(context->open_files.empty());
}

TEST_F(V6Callbacks, DeleteOnCloseIsRefusedWhereDeletingWouldBe) {
  make_directory(u"\\full");
  make_file(u"\\full\\x", "");
  const Opened ro = create(u"\\ro", 0, fsp::kFileAttributeReadOnly);
  release(ro.context);
  // Delete-on-close is checked at open time, so each refused open fails before a handle exists. A
  // read-only file is refused here with CannotDelete, while can_delete on the same file answers
  // AccessDenied (see the failing-requests test).
  EXPECT_EQ(open(u"\\full", fsp::kFileDeleteOnClose).status, fsp::kStatusDirectoryNotEmpty);
  EXPECT_EQ(open(u"\\ro", fsp::kFileDeleteOnClose).status, fsp::kStatusCannotDelete);
  EXPECT_EQ(open(u"\\", fsp::kFileDeleteOnClose).status, fsp::kStatusCannotDelete);
  // Creating a read-only file with delete-on-close fails, and the path list confirms that nothing
  // named new-ro was left behind.
  EXPECT_EQ(create(u"\\new-ro", fsp::kFileDeleteOnClose, fsp::kFileAttributeReadOnly).status, fsp::kStatusCannotDelete);
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"full", "full/x", "ro"}));
}

// Reads a whole directory through a buffer of `buffer_size` bytes, each
// call continuing from the last name of the one before.
std::vector<std::u16string> list_in_pieces(const fsp::FileSystemInterface& table, fsp::FileSystem& fs,
                                           fsp::FileContext directory, std::size_t buffer_size, int& calls) {
  std::vector<std::u16string> names;
  std::vector<std::uint8_t> buffer(buffer_size);
  // Calls are counted from 1. The first call passes no marker; each later call passes the last
  // name received so far.
  for (calls = 1;; ++calls) {
    std::uint32_t filled = 0;
    const std::u16string marker = names.empty() ? u"" : names.back();
    EXPECT_EQ(table.read_directory(fs, directory, u"*", names.empty() ? nullptr : marker.c_str(), buffer, filled),
              fsp::kStatusSuccess);
    // Only the first `filled` bytes hold records; the rest of the buffer is left over from earlier
    // calls.
    const fsp::DirListing listing = fsp::read_dir_buffer(std::span(buffer).first(filled));
    for (const fsp::DirInfo& entry : listing.entries) names.push_back(entry.file_name);
    // The cap of 1000 calls ends the loop even if a listing never reports its end.
    if (listing.ended || calls > 1000) return names;
  }
}

TEST_F(V6Callbacks, ListingLargerThanTheBufferContinuesFromTheMarker) {
  make_directory(u"\\d");
  std::set<std::u16string> expected;
  // The name depends only on k mod 7, 26 and 3, so for k below 546 = 7·26·3 all 120 names are
  // distinct. The set then only supplies their expected order.
  for (int k = 0; k < 120; ++k) {
    // Names of different lengths, some prefixes of others.
    const auto letter = static_cast<char16_t>(u'a' + k % 26);
    const std::u16string name =
        u"n" + std::u16string(static_cast<std::size_t>(k % 7), u'x') + letter + (k % 3 == 0 ? u"" : u".txt");
    if (expected.insert(name).second) make_file((u"\\d\\" + name).c_str(), "");
  }
  const Opened d = open(u"\\d", fsp::kFileDirectoryFile);
  int calls = 0;
  const std::vector<std::u16string> names = list_in_pieces(table(), fs, d.context, 1000, calls);
  // Comparing against the set's order requires the listing in char16_t code-unit order, across all
  // the continued calls.
  EXPECT_EQ(names, std::vector<std::u16string>(expected.begin(), expected.end()));
  // More than 10 calls shows that the 1000-byte buffer really forced the listing to continue from
  // the marker many times.
  EXPECT_GT(calls, 10);
  release(d.context);
}

TEST_F(V6Callbacks, ListedRecordsCarryTheEntries) {
  make_directory(u"\\sub");
  make_file(u"\\b.txt", "12345");
  const Opened root = open(u"\\", fsp::kFileDirectoryFile);
  std::vector<std::uint8_t> buffer(4096);
  std::uint32_t filled = 0;
  // A null pattern and a null marker list the whole directory from its start.
  ASSERT_EQ(table().read_directory(fs, root.context, nullptr, nullptr, buffer, filled), fsp::kStatusSuccess);
  const fsp::DirListing listing = fsp::read_dir_buffer(std::span(buffer).first(filled));
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_TRUE(listing.ended);
  EXPECT_EQ(listing.entries[0].file_name, u"b.txt");
  // The record size is 104 plus 2 bytes for each UTF-16 unit of the name: 104 + 2 × 5 = 114 for
  // "b.txt".
  EXPECT_EQ(listing.entries[0].size, 104 + 2 * 5);
  EXPECT_EQ(listing.entries[0].file_info.file_size, 5u);
  // Five bytes of data still report a full 4096-byte allocation.
  EXPECT_EQ(listing.entries[0].file_info.allocation_size, 4096u);
  EXPECT_EQ(listing.entries[0].file_info.index_number, file_info(pool(), "b.txt").file_id);
  EXPECT_EQ(listing.entries[1].file_name, u"sub");
  EXPECT_EQ(listing.entries[1].file_info.file_attributes, fsp::kFileAttributeDirectory);
  // After the last name only the end marker remains.
  filled = 0;
  // With the marker set to the last name, only 2 bytes are filled.
  ASSERT_EQ(table().read_directory(fs, root.context, nullptr, u"sub", buffer, filled), fsp::kStatusSuccess);
  EXPECT_EQ(filled, 2u);
  release(root.context);
}

TEST_F(V6Callbacks, AHandleFollowsItsFileWhenTheParentDirectoryIsRenamed) {
  make_directory(u"\\old");
  make_file(u"\\old\\f", "before");
  const Opened f = open(u"\\old\\f");
  const Opened dir = open(u"\\old", fsp::kFileDirectoryFile);
  // The directory is renamed through its own handle while the file below it stays open through
  // another.
  ASSERT_EQ(table().rename(fs, dir.context, u"\\old", u"\\new", false), fsp::kStatusSuccess);
  std::uint32_t done = 0;
  // The write through the file's handle succeeds after the rename, and the bytes land in the file
  // now at new/f.
  EXPECT_EQ(write_at(f.context, "after!", 0, false, false, done), fsp::kStatusSuccess);
  EXPECT_EQ(read_all(f.context), "after!");
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"new", "new/f"}));
  release(dir.context);
  release(f.context);
}

TEST_F(V6Callbacks, OverwriteEmptiesTheFileAndMergesOrReplacesAttributes) {
  make_file(u"\\f", "content");
  const Opened f = open(u"\\f");
  fsp::FileInfo info;
  // When replace is false, the given attributes are merged with the file's existing ones, and the
  // content is cut to zero bytes.
  ASSERT_EQ(table().overwrite(fs, f.context, 0x02, false, 0, info), fsp::kStatusSuccess);
  EXPECT_EQ(info.file_size, 0u);
  EXPECT_EQ(info.file_attributes, 0x02u);
  // When replace is true, the given attributes stand alone, so the 0x02 set before is dropped.
  ASSERT_EQ(table().overwrite(fs, f.context, 0x20, true, 0, info), fsp::kStatusSuccess);
  EXPECT_EQ(info.file_attributes, 0x20u);
  release(f.context);
}

TEST_F(V6Callbacks, BasicInfoSetsAttributesAndTimesAndKeepsWhatIsNotGiven) {
  make_file(u"\\f", "");
  const Opened f = open(u"\\f");
  const FileInfo before = file_info(pool(), "f");
  fsp::FileInfo info;
  // kInvalidFileAttributes keeps the attributes, and a zero time keeps that time. Only the access
  // and write times change, to 111 and 222.
  ASSERT_EQ(table().set_basic_info(fs, f.context, fsp::kInvalidFileAttributes, 0, 111, 222, 0, info),
            fsp::kStatusSuccess);
  EXPECT_EQ(info.file_attributes, before.attributes);
  EXPECT_EQ(info.creation_time, before.creation_time);
  EXPECT_EQ(info.last_access_time, 111u);
  EXPECT_EQ(info.last_write_time, 222u);
  // Zero times keep all four times while the read-only attribute is written to the pool.
  ASSERT_EQ(table().set_basic_info(fs, f.context, fsp::kFileAttributeReadOnly, 0, 0, 0, 0, info), fsp::kStatusSuccess);
  EXPECT_EQ(file_info(pool(), "f").attributes, fsp::kFileAttributeReadOnly);
  release(f.context);
}

TEST_F(V6Callbacks, VolumeAndSecurity) {
  fsp::VolumeInfo volume;
  ASSERT_EQ(table().get_volume_info(fs, volume), fsp::kStatusSuccess);
  EXPECT_EQ(volume.total_size, total_bytes(pool()));
  EXPECT_EQ(volume.free_size, free_bytes(pool()));
  EXPECT_EQ(std::u16string(volume.volume_label.data(), volume.volume_label_length / 2), u"Teskar Preview");
  // 28 bytes are the 14 UTF-16 units of "Teskar Preview"; the length is in bytes, not characters.
  EXPECT_EQ(volume.volume_label_length, 28u);

  const std::size_t length = context->security_descriptor.size();
  ASSERT_GT(length, 0u);
  std::vector<std::uint8_t> buffer(length + 8, 0xEE);
  // A size one byte short makes the call fail with BufferOverflow. It still reports the needed
  // length and the attributes, and it leaves the buffer untouched, as the 0xEE fill shows.
  std::size_t size = length - 1;
  std::uint32_t attributes = 0;
  EXPECT_EQ(table().get_security_by_name(fs, u"\\", &attributes, buffer.data(), &size), fsp::kStatusBufferOverflow);
  EXPECT_EQ(size, length);
  EXPECT_EQ(attributes, fsp::kFileAttributeDirectory);
  EXPECT_EQ(buffer[0], 0xEE);
  size = buffer.size();
  // A null attributes pointer is accepted when the buffer is large enough.
  EXPECT_EQ(table().get_security_by_name(fs, u"\\", nullptr, buffer.data(), &size), fsp::kStatusSuccess);
  EXPECT_TRUE(std::equal(context->security_descriptor.begin(), context->security_descriptor.end(), buffer.begin()));
  // A missing name fails before the null buffer and size are ever used.
  EXPECT_EQ(table().get_security_by_name(fs, u"\\missing", &attributes, nullptr, nullptr),
            fsp::kStatusObjectNameNotFound);
  const Opened root = open(u"\\");
  size = 0;
  // Size 0 with no buffer reports the needed length. Passing both as null simply succeeds.
  EXPECT_EQ(table().get_security(fs, root.context, nullptr, &size), fsp::kStatusBufferOverflow);
  EXPECT_EQ(size, length);
  EXPECT_EQ(table().get_security(fs, root.context, nullptr, nullptr), fsp::kStatusSuccess);
  release(root.context);
}

TEST_F(V6Callbacks, AllocatedAndAvailableSpaceComeFromThePool) {
  make_file(u"\\f", std::string(5000, 'x'));
  make_directory(u"\\d");
  struct Case {
    const char16_t* name;
    std::uint64_t bytes;
  };
  // A file reports the pool's allocated bytes; a directory and the root report 0.
  const Case cases[] = {{u"\\f", allocated_bytes(pool(), "f")}, {u"\\d", 0}, {u"\\", 0}};
  for (const Case& c : cases) {
    const Opened o = open(c.name);
    // Starting at 1 proves the callback writes 0 for directories rather than leaving the value as
    // it was.
    std::uint64_t bytes = 1;
    EXPECT_EQ(table().get_allocated_size(fs, o.context, bytes), fsp::kStatusSuccess);
    EXPECT_EQ(bytes, c.bytes);
    release(o.context);
  }
  // 5000 bytes of data occupy 8192 allocated bytes, the same rounding as in the allocation-size
  // test.
  EXPECT_EQ(allocated_bytes(pool(), "f"), 8192u);
  std::uint64_t available = 0;
  EXPECT_EQ(table().get_available_size(fs, available), fsp::kStatusSuccess);
  EXPECT_EQ(available, available_bytes(pool()));
}

TEST_F(V6Callbacks, AMountTakenAwayFromOutsideSetsTheShutdownEvent) {
  table().dispatcher_stopped(fs, true);  // a stop the service asked for itself
  EXPECT_FALSE(context->unmounted);
  // Only a stop the service did not ask for marks the context unmounted.
  table().dispatcher_stopped(fs, false);
  EXPECT_TRUE(context->unmounted);
}

// Requests that must fail: each returns its status, writes nothing to the
// table, logs nothing (these failures are all expected ones or the
// callbacks' own) and leaves the mutex free.
TEST_F(V6Callbacks, FailingRequestsReturnTheirStatusAndChangeNothing) {
  make_directory(u"\\dir");
  make_file(u"\\dir\\inner", "x");
  make_file(u"\\file", "abc");
  const Opened ro = create(u"\\ro", 0, fsp::kFileAttributeReadOnly);
  release(ro.context);
  const Opened dir = open(u"\\dir", fsp::kFileDirectoryFile);
  const Opened file = open(u"\\file");
  const Opened rof = open(u"\\ro");
  const Opened root = open(u"\\", fsp::kFileDirectoryFile);
  // Snapshot of the paths; every failing case must leave exactly this list.
  const std::vector<std::string> before = all_paths();
  fsp::FileInfo info;
  std::uint32_t done = 0;
  std::vector<std::uint8_t> buffer(4096);
  struct Case {
    const char* what;
    std::function<fsp::NtStatus()> request;
    fsp::NtStatus status;
  };
  // Note the less obvious statuses here: a path below a file is NotFound, and a replacing rename
  // is unsupported even onto a missing name. Renaming the root is CannotDelete, and moving a
  // directory into itself is InvalidParameter.
  const Case cases[] = {
      {"open missing", [&] { return open(u"\\nope").status; }, fsp::kStatusObjectNameNotFound},
      {"open under a file", [&] { return open(u"\\file\\x").status; }, fsp::kStatusObjectNameNotFound},
      {"create in missing dir", [&] { return create(u"\\nodir\\x").status; }, fsp::kStatusObjectNameNotFound},
      {"create existing", [&] { return create(u"\\file").status; }, fsp::kStatusObjectNameCollision},
      {"open dir as file", [&] { return open(u"\\dir", fsp::kFileNonDirectoryFile).status; },
       fsp::kStatusFileIsADirectory},
      {"open root as file", [&] { return open(u"\\", fsp::kFileNonDirectoryFile).status; },
       fsp::kStatusFileIsADirectory},
      {"open file as dir", [&] { return open(u"\\file", fsp::kFileDirectoryFile).status; }, fsp::kStatusNotADirectory},
      {"bad syntax", [&] { return open(u"file").status; }, fsp::kStatusObjectPathSyntaxBad},
      {"read dir", [&] { return table().read(fs, dir.context, buffer, 0, done); }, fsp::kStatusFileIsADirectory},
      {"write dir", [&] { return table().write(fs, dir.context, buffer, 0, false, false, done, info); },
       fsp::kStatusFileIsADirectory},
      {"resize dir", [&] { return table().set_file_size(fs, dir.context, 1, false, info); },
       fsp::kStatusFileIsADirectory},
      {"overwrite dir", [&] { return table().overwrite(fs, dir.context, 0, false, 0, info); },
       fsp::kStatusFileIsADirectory},
      {"list file", [&] { return table().read_directory(fs, file.context, nullptr, nullptr, buffer, done); },
       fsp::kStatusNotADirectory},
      {"delete full dir", [&] { return table().can_delete(fs, dir.context, nullptr); }, fsp::kStatusDirectoryNotEmpty},
      {"delete root", [&] { return table().can_delete(fs, root.context, nullptr); }, fsp::kStatusCannotDelete},
      {"delete read-only", [&] { return table().can_delete(fs, rof.context, nullptr); }, fsp::kStatusAccessDenied},
      {"rename replacing", [&] { return table().rename(fs, file.context, nullptr, u"\\new", true); },
       fsp::kStatusNotSupported},
      {"rename root", [&] { return table().rename(fs, root.context, nullptr, u"\\new", false); },
       fsp::kStatusCannotDelete},
      {"rename onto root", [&] { return table().rename(fs, file.context, nullptr, u"\\", false); },
       fsp::kStatusObjectNameCollision},
      {"rename onto existing", [&] { return table().rename(fs, file.context, nullptr, u"\\ro", false); },
       fsp::kStatusObjectNameCollision},
      {"rename to bad name", [&] { return table().rename(fs, file.context, nullptr, u"\\a:b", false); },
       fsp::kStatusObjectNameInvalid},
      {"rename dir into itself", [&] { return table().rename(fs, dir.context, nullptr, u"\\dir\\x", false); },
       fsp::kStatusInvalidParameter},
  };
  for (const Case& c : cases) {
    CapturedErrors errors;
    EXPECT_EQ(c.request(), c.status) << c.what;
    EXPECT_EQ(all_paths(), before) << c.what;
    // If try_lock succeeds, the callback released the context's mutex on its failure path too.
    EXPECT_TRUE(context->lock.try_lock()) << c.what;
    // Unlocked again so the next case's callback can take the mutex.
    context->lock.unlock();
    // Moving a directory into itself is the only case here whose failure is logged.
    if (c.status == fsp::kStatusInvalidParameter) {
      EXPECT_EQ(errors.text(), "teskar: cannot move directory into itself\n");
    } else {
      EXPECT_EQ(errors.text(), "") << c.what;
    }
  }
  // The file's bytes survive every failed request.
  EXPECT_EQ(read_all(file.context), "abc");
  for (const Opened& o : {dir, file, rof, root}) release(o.context);
}

// Writes garbage over the first data block of `path` in its member image.
void corrupt_first_block(Pool& pool, const std::vector<std::filesystem::path>& images, const std::string& path) {
  // Takes the extent with the lowest key in the file's extent map, then the image of the member
  // that holds it.
  const Extent& extent = pool.files.at(path).extents.begin()->second;
  std::fstream image(images.at(extent.member), std::ios::in | std::ios::out | std::ios::binary);
  // Seeks to the extent's physical offset in that member image and overwrites 64 bytes there.
  image.seekp(static_cast<std::streamoff>(extent.physical_offset));
  const std::string garbage(64, '\x5A');
  image.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST_F(V6Callbacks, ACorruptFailureIsLoggedAndTheServiceGoesOn) {
  make_file(u"\\bad", std::string(5000, 'b'));
  make_file(u"\\good", "fine");
  corrupt_first_block(pool(), images, "bad");
  const Opened bad = open(u"\\bad");
  CapturedErrors errors;
  std::uint32_t done = 0;
  std::vector<std::uint8_t> buffer(100);
  // The damaged block turns the read into FileCorruptError rather than a thrown exception.
  EXPECT_EQ(table().read(fs, bad.context, buffer, 0, done), fsp::kStatusFileCorruptError);
  // rfind at position 0 is a prefix test: the logged line must begin with the file's name.
  EXPECT_EQ(errors.text().rfind("teskar: file bad: ", 0), 0u) << errors.text();
  // The mutex is free again and another file still reads, so one corrupt file does not stop the
  // service.
  EXPECT_TRUE(context->lock.try_lock());
  context->lock.unlock();
  const Opened good = open(u"\\good");
  EXPECT_EQ(read_all(good.context), "fine");
  release(good.context);
  release(bad.context);
}

TEST_F(V6Callbacks, HandlesTheCallerNeverClosedAreFreedWithTheContext) {
  make_file(u"\\f", "x");
  // Neither open is released, so both handles stay in the context.
  EXPECT_EQ(open(u"\\f").status, fsp::kStatusSuccess);
  EXPECT_EQ(open(u"\\").status, fsp::kStatusSuccess);
  // One entry for each open handle: the file and the root.
  EXPECT_EQ(context->open_files.size(), 2u);
  context.reset();  // the sanitizer build reports a leak if they stay
}

}  // namespace
}  // namespace teskar::mount
