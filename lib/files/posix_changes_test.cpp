// Pools that keep Linux metadata: every kind of entry with its owner,
// permissions, target or device, and its extended attributes, as the
// running pool has them, as the journal replays them and as a checkpoint
// keeps them; what a writer decides (set-group-ID folders, the read-only
// attribute and the owner's write bit); and what it refuses.

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>

#include "lib/core/error.h"
#include "lib/files/file_table.h"
#include "lib/files/namespace_operations.h"
#include "lib/files/posix_acl.h"
#include "lib/files/posix_changes.h"
#include "lib/files/queries.h"
#include "lib/journal/apply.h"
#include "lib/journal/commit.h"
#include "lib/journal/posix_operations.h"
#include "lib/journal/record_format.h"
#include "lib/layout/format.h"
#include "lib/layout/format_pool.h"
#include "lib/layout/pool_open.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using testing::error_of;
using testing::ThrownError;

// Each of the two member images is 384 MiB.
constexpr std::uint64_t kMemberSize = 384ull << 20;
// The keep sentinels for owner or group, and for permissions, used by set_ownership calls.
constexpr std::uint32_t kKeep = operation_format::kKeepId;
constexpr std::uint16_t kKeepMode = operation_format::kKeepPermissions;

// Copies the text's bytes without a terminating zero.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

class PosixPool : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) paths_.push_back(dir_.path() / ("m" + std::to_string(i) + ".img"));
    // Formats a v7 pool with POSIX metadata; the first test reads 1000 and 100 back as the root's
    // owner and group.
    format_pool(7, paths_, kMemberSize, {header_format::kPosixMetadata, 1000, 100});
    pool_ = open_v7_images(paths_, PoolAccess::ReadWrite);
  }

  void reopen() {
    // The pool is released before it is opened again, so the reopen replays what was written
    // rather than sharing the open state.
    pool_.reset();
    pool_ = open_v7_images(paths_, PoolAccess::ReadWrite);
  }

  std::uint64_t id_of(const std::string& path) { return file_info(*pool_, path).file_id; }

  // Every entry with its extended attributes, for comparing whole states.
  std::map<std::string, std::pair<FileInfo, std::map<std::string, Bytes, std::less<>>>> state() {
    // Holds the pool lock while copying, so the snapshot is consistent.
    std::lock_guard guard(pool_->lock);
    std::map<std::string, std::pair<FileInfo, std::map<std::string, Bytes, std::less<>>>> all;
    // The root is stored under the key "" because pool.files does not hold it.
    all[""] = {pool_->root.info(), pool_->root.xattrs};
    for (const auto& [path, entry] : pool_->files) all[path] = {entry.info(), entry.xattrs};
    return all;
  }

  testing::TempDir dir_;
  std::vector<std::filesystem::path> paths_;
  std::unique_ptr<Pool> pool_;
};

// Makes one entry of every kind and changes owners, permissions and
// attributes; the state is the same after a replay of the journal and after
// a checkpoint that holds it all.
TEST_F(PosixPool, EveryKindAndAttributeSurvivesReplayAndCheckpoint) {
  Pool& pool = *pool_;
  const FileInfo root = root_info(pool);
  // A fresh root has 0755 and the owner and group given at format time.
  EXPECT_EQ(root.posix, (PosixMetadata{0755, 1000, 100, 0, ""}));

  // The link target holds a space and a 0xff byte, so it must be kept as raw bytes. The device
  // numbers only need to round-trip.
  const struct {
    std::string path;
    NewNode spec;
  } nodes[] = {
      {"dir", {EntryKind::Directory, 0750, 1000, 100, 0, ""}},
      {"dir/file", {EntryKind::File, 0640, 1001, 101, 0, ""}},
      {"dir/link", {EntryKind::SymbolicLink, 0777, 1000, 100, 0, "../some where/\xff target"}},
      {"fifo", {EntryKind::Fifo, 0600, 0, 0, 0, ""}},
      {"socket", {EntryKind::Socket, 0755, 5, 6, 0, ""}},
      {"tty", {EntryKind::CharacterDevice, 0620, 0, 5, (4ull << 8) | 1, ""}},
      {"disk", {EntryKind::BlockDevice, 0660, 0, 6, (8ull << 8) | 16, ""}},
      {"setuid", {EntryKind::File, 04755, 0, 0, 0, ""}},
  };
  // The nodes are made in order so "dir" exists before its children.
  for (const auto& node : nodes) make_node(pool, node.path, node.spec);
  for (const auto& node : nodes) {
    const FileInfo info = file_info(pool, node.path);
    EXPECT_EQ(info.kind, node.spec.kind) << node.path;
    // Each entry keeps exactly the requested permissions, including 04755. The umask is 0, and
    // neither the root nor "dir" has a default ACL or the set-group-ID bit.
    EXPECT_EQ(info.posix, (PosixMetadata{node.spec.permissions, node.spec.owner, node.spec.group,
                                         node.spec.device, node.spec.link_target}))
        << node.path;
  }

  // Changes permissions and owner while keeping the group.
  set_ownership(pool, id_of("dir/file"), 0444, 7, kKeep);
  // Only the root's group changes; its permissions and owner are kept.
  set_ownership(pool, kRootFileId, kKeepMode, kKeep, 200);
  set_xattr(pool, id_of("dir/file"), "user.comment", bytes_of("first"), XattrWrite::CreateOnly);
  set_xattr(pool, id_of("dir/file"), "user.comment", bytes_of("second"), XattrWrite::ReplaceOnly);
  // A value of exactly kMaxXattrValue bytes is accepted, so the limit is inclusive.
  set_xattr(pool, id_of("dir/file"), "security.selinux", Bytes(kMaxXattrValue, 0x5a), XattrWrite::CreateOrReplace);
  // A default ACL that is only the header is stored as a plain attribute; no entry is made in
  // "dir" afterwards, so it is never inherited here.
  set_xattr(pool, id_of("dir"), "system.posix_acl_default", Bytes{2, 0, 0, 0}, XattrWrite::CreateOrReplace);
  // An empty value is a valid attribute.
  set_xattr(pool, kRootFileId, "trusted.empty", Bytes{}, XattrWrite::CreateOrReplace);
  set_xattr(pool, id_of("fifo"), "user.gone", bytes_of("x"), XattrWrite::CreateOrReplace);
  // Setting and then removing an attribute leaves no trace in the final state.
  remove_xattr(pool, id_of("fifo"), "user.gone");

  EXPECT_EQ(file_info(pool, "dir/file").posix.owner, 7u);
  EXPECT_EQ(root_info(pool).posix.group, 200u);
  EXPECT_EQ(find_xattr(pool, id_of("dir/file"), "user.comment"), bytes_of("second"));
  // The names come back ascending, not in the order they were set.
  EXPECT_EQ(list_xattrs(pool, id_of("dir/file")), (std::vector<std::string>{"security.selinux", "user.comment"}));
  EXPECT_EQ(find_xattr(pool, id_of("fifo"), "user.gone"), std::nullopt);

  const auto before = state();
  // The first reopen rebuilds the state purely by replaying the journal.
  reopen();
  EXPECT_EQ(state(), before) << "after a replay of the journal";
  {
    // write_checkpoint is called with the pool lock held, and the second reopen then starts from
    // the checkpoint.
    std::lock_guard guard(pool_->lock);
    write_checkpoint(*pool_);
  }
  reopen();
  EXPECT_EQ(state(), before) << "after a checkpoint";
}

// The read-only attribute of a file and its owner's write bit are one fact;
// a folder's attribute and permissions are independent.
TEST_F(PosixPool, ReadOnlyAttributeAndOwnerWriteBitFollowEachOther) {
  Pool& pool = *pool_;
  make_node(pool, "f", {EntryKind::File, 0664, 0, 0, 0, ""});
  make_node(pool, "d", {EntryKind::Directory, 0555, 0, 0, 0, ""});
  EXPECT_FALSE(is_read_only(file_info(pool, "f")));
  EXPECT_FALSE(is_read_only(file_info(pool, "d")));

  // 0464 clears only the owner's write bit, which alone makes the file read-only.
  set_ownership(pool, id_of("f"), 0464, kKeep, kKeep);  // u-w
  EXPECT_TRUE(is_read_only(file_info(pool, "f")));
  set_metadata(pool, id_of("f"), 0x80, 0, 0, 0, 0);  // read-only cleared from the Windows side
  // Clearing read-only restores only the owner's write bit: 0464 becomes 0664.
  EXPECT_EQ(file_info(pool, "f").posix.permissions, 0664);
  set_metadata(pool, id_of("f"), 0x01 | 0x20, 0, 0, 0, 0);  // read-only set: every write bit goes
  // Setting read-only removes every write bit, so 0664 becomes 0444; the attributes keep exactly
  // the value set.
  EXPECT_EQ(file_info(pool, "f").posix.permissions, 0444);
  EXPECT_EQ(file_info(pool, "f").attributes, 0x21u);

  set_metadata(pool, id_of("d"), 0x11, 0, 0, 0, 0);
  // A folder's permissions stay 0555 whatever its attributes.
  EXPECT_EQ(file_info(pool, "d").posix.permissions, 0555);

  // Permissions decide on these pools: a read-only file can still be
  // emptied, renamed over and removed through the library.
  resize_file(pool, "f", 0);
  make_node(pool, "g", {EntryKind::File, 0644, 0, 0, 0, ""});
  // Renaming over a read-only file and deleting it both succeed, since only permissions decide on
  // these pools.
  replace_entry(pool, "g", "f");
  delete_entry(pool, "f");

  const auto before = state();
  reopen();
  // The changes made from the attribute side also survive a replay.
  EXPECT_EQ(state(), before);
}

// An access ACL in the kernel's form: version 2, then (tag, permissions, ID).
Bytes acl(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  // Starts with the little-endian version 2.
  Bytes value{2, 0, 0, 0};
  for (const auto& [tag, permissions, id] : entries) {
    // Each entry is the tag and the permissions as two little-endian bytes each, then the 4-byte
    // ID; the cast keeps only the low byte of each shifted field.
    for (const std::uint32_t field : {tag, tag >> 8, permissions, permissions >> 8}) {
      value.push_back(static_cast<std::uint8_t>(field));
    }
    for (int shift = 0; shift < 32; shift += 8) value.push_back(static_cast<std::uint8_t>(id >> shift));
  }
  return value;
}

// The permission bits and an access ACL are one: the ACL sets the owner's,
// the group class's (its mask) and others' bits, a mode change rewrites
// those entries, and an ACL the mode says entirely is not kept.
TEST_F(PosixPool, AccessAclsAndPermissionBitsAreOne) {
  Pool& pool = *pool_;
  make_node(pool, "f", {EntryKind::File, 04644, 0, 0, 0, ""});
  const std::uint64_t f = id_of("f");
  const std::string name(kAccessAclName);
  // Owner 6, named user 7, owning group 4, mask 5, other 0. The group class comes from the mask,
  // so the bits become 0650, and the set-user-ID bit from make_node stays: 04650.
  set_xattr(pool, f, name, acl({{0x01, 6, 0}, {0x02, 7, 1000}, {0x04, 4, 0}, {0x10, 5, 0}, {0x20, 0, 0}}),
            XattrWrite::CreateOrReplace);
  EXPECT_EQ(file_info(pool, "f").posix.permissions, 04650);
  // 0401 rewrites the owner (4), mask (0) and other (1) entries; the named user and owning group
  // entries keep 7 and 4.
  set_ownership(pool, f, 0401, kKeep, kKeep);
  EXPECT_EQ(find_xattr(pool, f, name), acl({{0x01, 4, 0}, {0x02, 7, 1000}, {0x04, 4, 0}, {0x10, 0, 0}, {0x20, 1, 0}}));
  // The owner entry lost its write bit, so the file is read-only.
  EXPECT_TRUE(is_read_only(file_info(pool, "f")));
  // An ACL with only the owner, owning group and other entries sets 0754 and is then not kept as
  // an attribute.
  set_xattr(pool, f, name, acl({{0x01, 7, 0}, {0x04, 5, 0}, {0x20, 4, 0}}), XattrWrite::CreateOrReplace);
  EXPECT_EQ(file_info(pool, "f").posix.permissions, 0754);
  EXPECT_EQ(find_xattr(pool, f, name), std::nullopt);
  EXPECT_FALSE(is_read_only(file_info(pool, "f")));
  const auto before = state();
  reopen();
  EXPECT_EQ(state(), before);
}

TEST_F(PosixPool, SetGroupIdFolderGivesItsGroupAndFoldersTheBit) {
  Pool& pool = *pool_;
  // The folder has the set-group-ID bit and group 50.
  make_node(pool, "shared", {EntryKind::Directory, 02775, 1000, 50, 0, ""});
  make_node(pool, "shared/file", {EntryKind::File, 0644, 1001, 100, 0, ""});
  make_node(pool, "shared/sub", {EntryKind::Directory, 0755, 1001, 100, 0, ""});
  make_node(pool, "plain", {EntryKind::Directory, 0755, 1001, 100, 0, ""});
  // The file takes the folder's group 50 but not the bit.
  EXPECT_EQ(file_info(pool, "shared/file").posix, (PosixMetadata{0644, 1001, 50, 0, ""}));
  // The sub-folder takes group 50 and gains the bit: 0755 becomes 02755.
  EXPECT_EQ(file_info(pool, "shared/sub").posix, (PosixMetadata{02755, 1001, 50, 0, ""}));
  // A folder outside "shared" keeps the caller's group and the requested permissions.
  EXPECT_EQ(file_info(pool, "plain").posix, (PosixMetadata{0755, 1001, 100, 0, ""}));
}

// Each refusal leaves the pool as it was and writes nothing.
TEST_F(PosixPool, BadRequestsAreRefusedAndChangeNothing) {
  Pool& pool = *pool_;
  make_node(pool, "f", {EntryKind::File, 0644, 0, 0, 0, ""});
  set_xattr(pool, id_of("f"), "user.a", bytes_of("1"), XattrWrite::CreateOrReplace);
  const std::uint64_t f = id_of("f");
  const auto before = state();
  // Recording the journal position shows that no refused call wrote anything.
  const std::uint64_t position = pool.journal_position;

  // Each case breaks one rule, and every case runs against the same state.
  const struct {
    const char* what;
    std::function<void()> call;
    ThrownError expected;
  } cases[] = {
      {"long target", [&] { make_node(pool, "l", {EntryKind::SymbolicLink, 0777, 0, 0, 0, std::string(4096, 'a')}); },
       {ErrorCode::InvalidName, "symbolic link target is too long"}},
      {"empty target", [&] { make_node(pool, "l", {EntryKind::SymbolicLink, 0777, 0, 0, 0, ""}); },
       {ErrorCode::Unsupported, "invalid symbolic link target"}},
      {"zero in target", [&] { make_node(pool, "l", {EntryKind::SymbolicLink, 0777, 0, 0, 0, std::string("a\0b", 3)}); },
       {ErrorCode::Unsupported, "invalid symbolic link target"}},
      {"mode bits", [&] { make_node(pool, "x", {EntryKind::File, 010644, 0, 0, 0, ""}); },
       {ErrorCode::Unsupported, "unsupported file mode"}},
      {"existing", [&] { make_node(pool, "f", {EntryKind::Fifo, 0644, 0, 0, 0, ""}); },
       {ErrorCode::AlreadyExists, "path already exists"}},
      {"chmod bits", [&] { set_ownership(pool, f, 020000, kKeep, kKeep); },
       {ErrorCode::Unsupported, "unsupported file mode"}},
      {"no such ID", [&] { set_ownership(pool, 999, 0644, kKeep, kKeep); }, {ErrorCode::NotFound, "file ID not found"}},
      {"long name", [&] { set_xattr(pool, f, "user." + std::string(251, 'n'), {}, XattrWrite::CreateOrReplace); },
       {ErrorCode::InvalidName, "invalid extended attribute name"}},
      {"empty name", [&] { set_xattr(pool, f, "", {}, XattrWrite::CreateOrReplace); },
       {ErrorCode::InvalidName, "invalid extended attribute name"}},
      {"big value", [&] { set_xattr(pool, f, "user.b", Bytes(kMaxXattrValue + 1), XattrWrite::CreateOrReplace); },
       {ErrorCode::Unsupported, "extended attribute value is too large"}},
      {"create existing", [&] { set_xattr(pool, f, "user.a", {}, XattrWrite::CreateOnly); },
       {ErrorCode::AlreadyExists, "extended attribute exists"}},
      {"replace missing", [&] { set_xattr(pool, f, "user.b", {}, XattrWrite::ReplaceOnly); },
       {ErrorCode::NotFound, "extended attribute not found"}},
      {"remove missing", [&] { remove_xattr(pool, f, "user.b"); },
       {ErrorCode::NotFound, "extended attribute not found"}},
  };
  // error_of runs the call and captures the error it throws.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.expected) << c.what;
  EXPECT_EQ(state(), before);
  EXPECT_EQ(pool.journal_position, position);
}

TEST(PosixMetadata, PoolsWithoutTheFeatureRefuseItsChanges) {
  testing::TempDir dir;
  const std::vector<std::filesystem::path> paths{dir.path() / "a.img", dir.path() / "b.img"};
  // This pool is formatted without the POSIX metadata feature.
  format_pool(7, paths, kMemberSize);
  auto pool = open_v7_images(paths, PoolAccess::ReadWrite);
  const ThrownError refused{ErrorCode::Unsupported, "POSIX metadata requires a v7 pool that keeps it"};
  EXPECT_EQ(error_of([&] { make_node(*pool, "l", {EntryKind::SymbolicLink, 0777, 0, 0, 0, "t"}); }), refused);
  EXPECT_EQ(error_of([&] { set_ownership(*pool, kRootFileId, 0700, kKeep, kKeep); }), refused);
  EXPECT_EQ(error_of([&] { set_xattr(*pool, kRootFileId, "user.a", {}, XattrWrite::CreateOrReplace); }), refused);
  // The root's POSIX metadata stays all default, since every change was refused.
  EXPECT_EQ(root_info(*pool).posix, PosixMetadata{});
  // Formatting a version 6 pool with the POSIX feature is itself refused.
  EXPECT_EQ(error_of([] {
              testing::TempDir other;
              format_pool(6, {other.path() / "a.img", other.path() / "b.img"}, kMemberSize,
                          {header_format::kPosixMetadata});
            }),
            (ThrownError{ErrorCode::Unsupported, "unsupported pool features"}));
}

// A record holding an operation that does not fit the state is damage: it is
// refused whole, whatever part of it is wrong.
TEST_F(PosixPool, OperationsThatDoNotFitAreDamage) {
  make_node(*pool_, "f", {EntryKind::File, 0644, 0, 0, 0, ""});
  const std::uint64_t f = id_of("f");
  // A valid operation that each case breaks in one field.
  MakeNodeOperation node{"n", 3, 0x80, 0644, 0, 0, 0, "", {}, 1};
  // The operation is taken by value, so every case starts from the same unbroken node.
  const auto make = [](MakeNodeOperation op, auto change) {
    change(op);
    return encode_make_node_operation(op);
  };
  const struct {
    const char* what;
    Bytes payload;
    const char* expected;
  } cases[] = {
      {"kind", make(node, [](auto& op) { op.kind = 7; }), "invalid v7 node metadata"},
      {"fifo with target", make(node, [](auto& op) { op.link_target = "t"; }), "invalid v7 node metadata"},
      {"link without target", make(node, [](auto& op) { op.kind = 2; }), "invalid v7 node metadata"},
      {"device on a file", make(node, [](auto& op) { op.kind = 0, op.device = 1; }), "invalid v7 node metadata"},
      {"attribute disagrees", make(node, [](auto& op) { op.permissions = 0444; }), "invalid v7 node metadata"},
      {"existing path", make(node, [](auto& op) { op.path = "f"; }), "invalid create journal entry"},
      {"mode bits", encode_set_ownership_operation({f, 010000, 0, 0, 1}), "invalid v7 ownership change"},
      {"no time", encode_set_ownership_operation({f, 0644, 0, 0, 0}), "invalid v7 ownership change"},
      {"empty name", encode_set_xattr_operation({f, "", {}, 1}), "invalid v7 extended attribute"},
      {"missing attribute", encode_remove_xattr_operation({f, "user.x", 1}), "invalid v7 extended attribute removal"},
  };
  // Encoding the payloads above changed nothing, so the state taken here is still the state from
  // before the cases.
  const auto before = state();
  for (const auto& c : cases) {
    // apply_operation runs with the pool lock held, as for the checkpoint.
    std::lock_guard guard(pool_->lock);
    // Every bad record is refused as Corrupted, with the message naming the kind of operation.
    EXPECT_EQ(error_of([&] { apply_operation(*pool_, c.payload); }), (ThrownError{ErrorCode::Corrupted, c.expected}))
        << c.what;
  }
  // No refused record was partly applied.
  EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace teskar
