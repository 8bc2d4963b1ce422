#include "lib/layout/legacy_format.h"

#include "lib/core/checked_add.h"
#include "lib/core/error.h"
#include "lib/core/random_id.h"
#include "lib/layout/created_images.h"
#include "lib/layout/member_header.h"
#include "lib/layout/new_member_checks.h"

namespace teskar {
namespace {

[[noreturn]] void unsupported(const char* message) { throw Error(ErrorCode::Unsupported, message); }

void validate_pair(const PoolGeometry& g, const std::filesystem::path& first, const std::filesystem::path& second,
                   std::uint64_t size) {
  if (!member_size_fits(size, g)) unsupported("unsupported member image size");
  // Compared as given: two spellings of one file pass here and the second
  // creation fails.
  if (first == second || !is_new_path(first) || !is_new_path(second)) {
    unsupported("format requires two new, distinct image paths");
  }
}

void validate_v3_geometry(const std::vector<MemberSpec>& specs, const PoolGeometry& g) {
  if (specs.size() < g.min_members || specs.size() > g.max_members) unsupported("unsupported v3 image geometry");
  std::uint64_t capacity = 0;
  for (const MemberSpec& requested : specs) {
    if (!member_size_fits(requested.size, g) || !add_without_overflow(capacity, requested.size - g.data_start)) {
      unsupported("unsupported v3 image geometry");
    }
  }
}

void validate_v3_paths(const std::vector<MemberSpec>& specs) {
  DistinctPaths seen;
  for (const MemberSpec& requested : specs) {
    if (!is_new_path(requested.path)) unsupported("v3 format requires new image paths");
    if (!seen.insert(requested.path)) unsupported("v3 image paths must be distinct");
  }
}

// New images at their full (sparse) length, in member order, remembered by
// `created` for removal should the format fail.
std::vector<NewLegacyMember> create_images(CreatedImages& created, const std::vector<MemberSpec>& specs) {
  std::vector<NewLegacyMember> members;
  for (const MemberSpec& requested : specs) members.push_back({created.create(requested.path, requested.size), requested.size});
  return members;
}

// Creates the images and makes them a new pool; a failure removes them again
// (the devices are closed by then: write_new_legacy_pool owns them).
void format_images(std::uint32_t version, const std::vector<MemberSpec>& specs) {
  CreatedImages created;
  write_new_legacy_pool(version, create_images(created, specs));
  created.keep();
}

void format_pair(std::uint32_t version, const std::filesystem::path& first, const std::filesystem::path& second,
                 std::uint64_t size) {
  validate_pair(geometry_for_version(version), first, second, size);
  format_images(version, {{first, size}, {second, size}});
}

std::vector<std::uint64_t> sizes_of(const std::vector<NewLegacyMember>& members) {
  std::vector<std::uint64_t> sizes;
  for (const NewLegacyMember& member : members) sizes.push_back(member.size);
  return sizes;
}

// The end marker of the empty journal: one zero block at the journal's
// start. Version 2 writes both members before flushing either; version 3
// flushes each member after its write.
void prepare_journals(const PoolGeometry& g, std::vector<std::unique_ptr<PoolMember>>& members) {
  if (g.version == 1) return;
  const Bytes zero_block(g.block_size, 0);
  for (auto& member : members) {
    member->traced_write(g.journal_offset, zero_block);
    if (g.version == 3) member->traced_flush();
  }
  if (g.version == 2) {
    for (auto& member : members) member->traced_flush();
  }
}

}  // namespace

void format_v1_images(const std::filesystem::path& first, const std::filesystem::path& second, std::uint64_t size) {
  format_pair(1, first, second, size);
}

void format_v2_images(const std::filesystem::path& first, const std::filesystem::path& second, std::uint64_t size) {
  format_pair(2, first, second, size);
}

void format_v3_images(const std::vector<MemberSpec>& specs) {
  const PoolGeometry& g = geometry_for_version(3);
  validate_v3_geometry(specs, g);
  validate_v3_paths(specs);
  format_images(3, specs);
}

void format_v3_images(const std::vector<std::filesystem::path>& paths, std::uint64_t size) {
  std::vector<MemberSpec> specs;
  for (const auto& path : paths) specs.push_back({path, size});
  format_v3_images(specs);
}

void write_new_legacy_pool(std::uint32_t version, std::vector<NewLegacyMember> members) {
  const PoolGeometry& g = geometry_for_version(version);
  const Identity pool_id = make_random_id();
  const PoolManifest manifest = draw_manifest(sizes_of(members));
  std::vector<std::unique_ptr<PoolMember>> pool_members;
  for (NewLegacyMember& member : members) {
    // Legacy members never run the crash-test hooks.
    pool_members.push_back(std::make_unique<PoolMember>(std::move(member.device), Hooks::Disabled));
  }
  prepare_journals(g, pool_members);
  const auto count = static_cast<std::uint8_t>(pool_members.size());
  for (std::uint8_t i = 0; i < count; ++i) {
    MemberHeader header{pool_id, manifest[i].identity, i, 0, manifest[i].size, {}};
    if (g.version == 3) {
      header.count = count;
      header.manifest = manifest;
    }
    write_member_header(*pool_members[i], header, g);
  }
}

}  // namespace teskar
