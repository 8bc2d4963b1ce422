// The callbacks on a v5 pool: one flat folder of files, normal attributes,
// the mount time as every time, handles that find their file by name.

#include <gtest/gtest.h>

#include "lib/files/queries.h"
#include "platform/fsp/dir_info.h"
#include "tools/mount/callbacks.h"
#include "tools/mount/testing/callback_fixture.h"

namespace teskar::mount {
namespace {

using testing::Opened;

// Mounts a version 5 pool before each test. expect_flat_file checks what every flat entry shares:
// the normal attribute, the given size, index number 0, and the mount time in all four times.
class FlatCallbacks : public testing::CallbackTest {
 protected:
  void SetUp() override { mount(5); }

  void expect_flat_file(const fsp::FileInfo& info, std::uint64_t size) {
    EXPECT_EQ(info.file_attributes, fsp::kFileAttributeNormal);
    EXPECT_EQ(info.file_size, size);
    EXPECT_EQ(info.index_number, 0u);
    for (std::uint64_t time : {info.creation_time, info.last_access_time, info.last_write_time, info.change_time}) {
      EXPECT_EQ(time, context->mount_time);
    }
  }
};

TEST_F(FlatCallbacks, DirectoriesAndBasicInfoAreNotSupported) {
  EXPECT_EQ(create(u"\\d", fsp::kFileDirectoryFile).status, fsp::kStatusNotSupported);
  // CON is refused as not supported rather than as an invalid name, which shows the directory
  // request is rejected before the name is checked.
  EXPECT_EQ(create(u"\\CON", fsp::kFileDirectoryFile).status, fsp::kStatusNotSupported);  // before the name
  make_file(u"\\f", "x");
  const Opened f = open(u"\\f");
  fsp::FileInfo info;
  EXPECT_EQ(table().set_basic_info(fs, f.context, fsp::kFileAttributeReadOnly, 0, 0, 0, 0, info),
            fsp::kStatusNotSupported);
  release(f.context);
  // The refused directory creates left nothing behind: f is still the only file.
  EXPECT_EQ(all_paths(), std::vector<std::string>{"f"});
}

TEST_F(FlatCallbacks, EveryFileShowsTheMountTimeAndTheNormalAttribute) {
  make_file(u"\\one", "1");
  make_file(u"\\two", "22");
  const Opened one = open(u"\\one");
  expect_flat_file(one.info, 1);
  fsp::FileInfo info;
  ASSERT_EQ(table().get_file_info(fs, one.context, info), fsp::kStatusSuccess);
  expect_flat_file(info, 1);
  const Opened root = open(u"\\");
  EXPECT_EQ(root.info.file_attributes, fsp::kFileAttributeDirectory);
  EXPECT_EQ(root.info.last_write_time, context->mount_time);
  std::vector<std::uint8_t> buffer(4096);
  std::uint32_t filled = 0;
  // With no marker the listing starts at the first name; 4096 bytes hold both records.
  ASSERT_EQ(table().read_directory(fs, root.context, nullptr, nullptr, buffer, filled), fsp::kStatusSuccess);
  const fsp::DirListing listing = fsp::read_dir_buffer(std::span(buffer).first(filled));
  // Entries come in ascending byte order of their names, so one precedes two.
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].file_name, u"one");
  expect_flat_file(listing.entries[0].file_info, 1);
  EXPECT_EQ(listing.entries[1].file_name, u"two");
  expect_flat_file(listing.entries[1].file_info, 2);
  // ended reflects the closing record that read_directory adds after the last entry that fits.
  EXPECT_TRUE(listing.ended);
  std::uint32_t attributes = 0;
  EXPECT_EQ(table().get_security_by_name(fs, u"\\two", &attributes, nullptr, nullptr), fsp::kStatusSuccess);
  EXPECT_EQ(attributes, fsp::kFileAttributeNormal);
  release(root.context);
  release(one.context);
}

TEST_F(FlatCallbacks, RenameMovesEveryHandleOnTheFile) {
  make_file(u"\\old", "content");
  make_file(u"\\other", "other");
  const Opened first = open(u"\\old");
  const Opened second = open(u"\\old");
  const Opened unrelated = open(u"\\other");
  // Two handles are open on old. Renaming through first must also move second, because flat
  // handles find their file by stored name; unrelated stays on other.
  ASSERT_EQ(table().rename(fs, first.context, u"\\old", u"\\new", false), fsp::kStatusSuccess);
  EXPECT_EQ(read_all(second.context), "content");
  EXPECT_EQ(read_all(first.context), "content");
  EXPECT_EQ(read_all(unrelated.context), "other");
  // A flat handle's stored path is the library name without the leading backslash.
  EXPECT_EQ(static_cast<OpenFile*>(second.context)->path, "new");
  fsp::FileInfo info;
  // Truncating through second proves its changes reach the renamed file.
  ASSERT_EQ(table().overwrite(fs, second.context, 0, false, 0, info), fsp::kStatusSuccess);  // empties the file
  EXPECT_EQ(file_info(pool(), "new").size, 0u);
  for (const Opened& o : {first, second, unrelated}) release(o.context);
}

TEST_F(FlatCallbacks, DeleteThroughCleanup) {
  make_file(u"\\f", "x");
  const Opened f = open(u"\\f");
  // The check alone removes nothing; the file goes at cleanup with the delete flag.
  EXPECT_EQ(table().can_delete(fs, f.context, u"\\f"), fsp::kStatusSuccess);
  table().cleanup(fs, f.context, u"\\f", fsp::kCleanupDelete);
  EXPECT_TRUE(all_paths().empty());
  fsp::FileInfo info;
  // The handle outlives its file until close and meanwhile answers delete pending.
  EXPECT_EQ(table().get_file_info(fs, f.context, info), fsp::kStatusDeletePending);
  table().close(fs, f.context);
}

// A version 3 journal that is full takes no more changes: programs are told
// that space ran out (a full disk), for a removal too, whose deletion
// happens at cleanup, which reports nothing.
class FullJournalCallbacks : public testing::CallbackTest {
 protected:
  void SetUp() override { mount(3); }
};

TEST_F(FullJournalCallbacks, RemovalsAndRenamesAreRefusedAsAFullDisk) {
  make_file(u"\\f", "x");
  {
    std::lock_guard guard(pool().lock);
    // Leaves one 4096-byte block before the journal's end, too little for the next change to fit.
    // The pool's lock is held because it guards journal_position.
    pool().journal_position = pool().geometry->journal_offset + pool().geometry->journal_size - 4096;
  }
  const Opened f = open(u"\\f");
  testing::CapturedErrors log;
  EXPECT_EQ(table().can_delete(fs, f.context, u"\\f"), fsp::kStatusDiskFull);
  EXPECT_EQ(table().rename(fs, f.context, u"\\f", u"\\g", false), fsp::kStatusDiskFull);
  // Asking again after the refused rename checks that the answer stays a full disk.
  EXPECT_EQ(table().can_delete(fs, f.context, u"\\f"), fsp::kStatusDiskFull);  // and again
  EXPECT_EQ(create(u"\\new").status, fsp::kStatusDiskFull);
  // The log must name the full journal and must not report a journal divergence.
  EXPECT_NE(log.text().find("teskar: metadata journal is full\n"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("journal divergence"), std::string::npos) << log.text();
  release(f.context);
  // Nothing was removed or renamed by the refused calls.
  EXPECT_EQ(all_paths(), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace teskar::mount
