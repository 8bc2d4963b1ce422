// A test driver: opens a pool, runs a script of operations against it and
// prints what it sees, so that tests can run workloads (and crash them) in
// child processes. Not installed.
//
//   teskar-driver <version> <script> <member>...
//
// Script lines (one operation each; "#" starts a comment):
//   create PATH [ATTR]        mkdir PATH [ATTR]         resize PATH SIZE
//   overwrite PATH ATTR       delete PATH               rename SOURCE DESTINATION
//   setmeta ID ATTR C A W X   checkpoint                write PATH OFFSET LENGTH SEED
//   dump                      (prints the pool's flags and every entry)
//   replace SOURCE DESTINATION (version 7: a rename that may replace)
//   defer                     (version 7: later changes wait for "commit")
//   commit                    (makes every change so far durable)
// Pools that keep Linux metadata (the dump then shows it too):
//   node PATH KIND MODE UID GID [TARGET|DEVICE]   (KIND as EntryKind's number)
//   chown ID MODE UID GID     (0xFFFF / 0xFFFFFFFF keep)
//   xattr ID NAME LENGTH SEED rmxattr ID NAME
// After each operation it prints "done N" and flushes, so a parent can tell
// how far a crashed run got. Numbers accept 0x prefixes. Exit codes: 0 done,
// 1 an operation failed (its message on standard error).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/core/checksum.h"
#include "lib/core/error.h"
#include "lib/files/file_io.h"
#include "lib/files/namespace_operations.h"
#include "lib/files/posix_changes.h"
#include "lib/files/queries.h"
#include "lib/journal/commit.h"
#include "lib/journal/legacy_open.h"
#include "lib/layout/pool.h"
#include "lib/layout/pool_open.h"
#include "tests/driver/pattern.h"

namespace teskar {
namespace {

std::unique_ptr<Pool> open_pool(std::uint32_t version, const std::vector<std::filesystem::path>& members) {
  if (version == 1) return open_v1_images(members.at(0), members.at(1));
  if (version == 2) return open_v2_images(members.at(0), members.at(1));
  if (version == 3) return open_v3_images(members);
  if (version == 4) return open_v4_images(members);
  if (version == 5) return open_v5_images(members, PoolAccess::ReadWrite);
  if (version == 7) return open_v7_images(members, PoolAccess::ReadWrite);
  return open_v6_images(members, PoolAccess::ReadWrite);
}

std::uint64_t number(const std::string& text) { return std::stoull(text, nullptr, 0); }

void dump_posix(Pool& pool, const FileInfo& info) {
  const PosixMetadata& p = info.posix;
  std::printf(" mode=%o uid=%u gid=%u dev=%llu target=%s", p.permissions, p.owner, p.group,
              static_cast<unsigned long long>(p.device), p.link_target.c_str());
  for (const std::string& name : list_xattrs(pool, info.file_id)) {
    const Bytes value = find_xattr(pool, info.file_id, name).value();
    std::printf(" %s=%zu:%016llx", name.c_str(), value.size(), static_cast<unsigned long long>(fnv1a64(value)));
  }
}

void dump(Pool& pool) {
  std::printf("writable=%d incomplete=%d\n", pool.writable ? 1 : 0, has_incomplete_final_commit(pool) ? 1 : 0);
  for (const FileInfo& info : list_files(pool)) {
    std::printf("%s kind=%d size=%llu id=%llu attr=0x%x", info.path.c_str(), static_cast<int>(info.kind),
                static_cast<unsigned long long>(info.size), static_cast<unsigned long long>(info.file_id),
                info.attributes);
    if (info.kind == EntryKind::File) {
      Bytes content(info.size);
      try {
        read_file(pool, info.path, 0, content);
        std::printf(" data=%016llx", static_cast<unsigned long long>(fnv1a64(content)));
      } catch (const Error& e) {
        std::printf(" read-error=\"%s\"", e.what());
      }
    }
    if (pool.posix()) dump_posix(pool, info);
    std::printf("\n");
  }
}

void write_pattern(Pool& pool, const std::string& path, std::uint64_t offset, std::uint64_t length,
                   std::uint64_t seed) {
  const Bytes data = testing::pattern_bytes(seed, offset, length);
  const std::uint64_t written = write_file(pool, path, offset, data);
  std::printf("wrote %llu\n", static_cast<unsigned long long>(written));
}

void run_line(Pool& pool, const std::vector<std::string>& w) {
  const std::string& op = w[0];
  auto attr = [&](std::size_t i) { return w.size() > i ? static_cast<std::uint32_t>(number(w[i])) : 0U; };
  if (op == "create") return create_file(pool, w.at(1), attr(2));
  if (op == "mkdir") return create_directory(pool, w.at(1), attr(2));
  if (op == "resize") return resize_file(pool, w.at(1), number(w.at(2)));
  if (op == "overwrite") return overwrite_file(pool, w.at(1), attr(2), AttributeUpdate::Replace);
  if (op == "delete") return delete_entry(pool, w.at(1));
  if (op == "rename") return rename_entry(pool, w.at(1), w.at(2));
  if (op == "setmeta") {
    return set_metadata(pool, number(w.at(1)), attr(2), number(w.at(3)), number(w.at(4)), number(w.at(5)),
                        number(w.at(6)));
  }
  if (op == "write") return write_pattern(pool, w.at(1), number(w.at(2)), number(w.at(3)), number(w.at(4)));
  if (op == "dump") return dump(pool);
  if (op == "replace") return replace_entry(pool, w.at(1), w.at(2));
  if (op == "defer") {
    pool.defer_commits = true;
    return;
  }
  if (op == "commit") return flush(pool);
  if (op == "node") {
    const auto kind = static_cast<EntryKind>(number(w.at(2)));
    NewNode node{kind, static_cast<std::uint16_t>(number(w.at(3))), static_cast<std::uint32_t>(number(w.at(4))),
                  static_cast<std::uint32_t>(number(w.at(5))), 0, ""};
    if (kind == EntryKind::SymbolicLink) node.link_target = w.at(6);
    if (kind == EntryKind::CharacterDevice || kind == EntryKind::BlockDevice) node.device = number(w.at(6));
    return make_node(pool, w.at(1), node);
  }
  if (op == "chown") {
    return set_ownership(pool, number(w.at(1)), static_cast<std::uint16_t>(number(w.at(2))),
                         static_cast<std::uint32_t>(number(w.at(3))), static_cast<std::uint32_t>(number(w.at(4))));
  }
  if (op == "xattr") {
    const Bytes value = testing::pattern_bytes(number(w.at(4)), 0, number(w.at(3)));
    return set_xattr(pool, number(w.at(1)), w.at(2), value, XattrWrite::CreateOrReplace);
  }
  if (op == "rmxattr") return remove_xattr(pool, number(w.at(1)), w.at(2));
  if (op == "checkpoint") {
    std::lock_guard guard(pool.lock);
    return write_checkpoint(pool);
  }
  throw std::invalid_argument("unknown operation " + op);
}

int run(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: teskar-driver <version> <script> <member>...\n");
    return 2;
  }
  const auto version = static_cast<std::uint32_t>(number(argv[1]));
  std::ifstream script(argv[2]);
  const std::vector<std::filesystem::path> members(argv + 3, argv + argc);
  try {
    const auto pool = open_pool(version, members);
    std::string line;
    int n = 0;
    while (std::getline(script, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string word; words >> word && word[0] != '#';) w.push_back(word);
      if (w.empty()) continue;
      run_line(*pool, w);
      std::printf("done %d\n", ++n);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace teskar

int main(int argc, char** argv) { return teskar::run(argc, argv); }
