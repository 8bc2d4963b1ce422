#include "lib/layout/degraded_open.h"

#include <cerrno>
#include <optional>

#include "lib/core/disk_image.h"
#include "lib/core/error.h"
#include "lib/core/identity_text.h"
#include "lib/journal/recovery.h"
#include "lib/layout/image_version.h"
#include "lib/layout/pool_open.h"
#include "platform/base/path_text.h"

namespace teskar {
namespace {

// One path given to the open, and the member behind it when there is one.
struct SuppliedPath {
  std::filesystem::path path;
  std::unique_ptr<PoolMember> member;  // null: the member is missing
  const PoolMember* placed = nullptr;  // the member once the pool owns it
  std::string failure;                 // why it is missing
};

// Another opener holding the image is no loss of the member: serving a pool
// beside a process that writes it would hand out bytes that change.
bool is_in_use(const Error& e) { return e.system_error() == EWOULDBLOCK || e.system_error() == EAGAIN; }

// Opens the image read-only, and reads its header region once: a member
// that cannot be opened or whose header cannot be read (a failing disk) is
// missing. A header that reads but is wrong is bad input, refused by the
// assembly.
SuppliedPath open_supplied(const std::filesystem::path& path) {
  SuppliedPath supplied{path, nullptr, nullptr, {}};
  try {
    auto member = std::make_unique<PoolMember>(std::make_unique<DiskImage>(path, ImageMode::ExclusiveReadOnly),
                                               Hooks::Disabled);
    Bytes headers(2 * 4096);
    member->read(0, headers);
    supplied.member = std::move(member);
  } catch (const Error& e) {
    if (e.code() != ErrorCode::IoFailure || is_in_use(e)) throw;
    supplied.failure = e.what();
  }
  return supplied;
}

// Whether every present member was given at the position of its index.
bool given_in_index_order(const std::vector<SuppliedPath>& supplied) {
  for (std::size_t p = 0; p < supplied.size(); ++p) {
    if (supplied[p].placed && supplied[p].placed->index != p) return false;
  }
  return true;
}

// The path that names the missing member `index`, when the paths tell it
// (see open_degraded_images).
std::optional<std::filesystem::path> path_of_missing(const std::vector<SuppliedPath>& supplied, const Pool& pool,
                                                     std::uint8_t index) {
  if (given_in_index_order(supplied) && index < supplied.size() && !supplied[index].placed) {
    return supplied[index].path;
  }
  std::size_t missing = pool.member_count();
  for (const SuppliedPath& s : supplied) missing -= s.placed ? 1 : 0;
  const SuppliedPath* absent = nullptr;
  for (const SuppliedPath& s : supplied) {
    if (s.placed) continue;
    if (absent) return std::nullopt;
    absent = &s;
  }
  if (missing == 1 && absent) return absent->path;
  return std::nullopt;
}

[[noreturn]] void fail_without_members(const std::vector<SuppliedPath>& supplied) {
  throw Error(ErrorCode::IoFailure, "no member of the pool could be opened: " + supplied.front().failure);
}

}  // namespace

std::unique_ptr<Pool> open_degraded_images(std::uint32_t version, const std::vector<std::filesystem::path>& paths) {
  if (version < 4 || version > 7) throw Error(ErrorCode::Unsupported, "degraded open requires a v4 to v7 pool");
  if (paths.empty() || paths.size() > 16) {
    throw Error(ErrorCode::Unsupported, "degraded open takes 1 to 16 member paths");
  }
  auto pool = std::make_unique<Pool>(geometry_for_version(version));
  pool->writable = false;
  refuse_pending_repairs(paths, version);
  refuse_repeated_images(paths);
  std::vector<SuppliedPath> supplied;
  std::vector<std::unique_ptr<PoolMember>> present;
  for (const auto& path : paths) {
    SuppliedPath& s = supplied.emplace_back(open_supplied(path));
    s.placed = s.member.get();
    if (s.member) present.push_back(std::move(s.member));
  }
  if (present.empty()) fail_without_members(supplied);
  assemble_present_members(*pool, std::move(present), [&](std::uint8_t index, const Identity& identity) {
    const std::optional<std::filesystem::path> path = path_of_missing(supplied, *pool, index);
    return path ? platform::utf8_of(*path) : "identity " + hex_identity(identity);
  });
  recover_pool(*pool);
  return pool;
}

std::optional<std::uint32_t> first_member_version(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    const std::optional<std::uint32_t> version = image_format_version(path);
    if (version && *version >= 4) return version;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> missing_members(const Pool& pool) {
  std::vector<std::uint8_t> missing;
  for (const auto& member : pool.members) {
    if (member->missing) missing.push_back(member->index);
  }
  return missing;
}

std::string describe_member(Pool& pool, std::uint8_t index) {
  return "member[" + std::to_string(index) + "]: " + pool.members[index]->device().name();
}

}  // namespace teskar
