/*
 * Creates a new pool of version 4 to 7 and passes version 3 to format_v3_images. It validates the
 * specs, draws a pool id and manifest, creates the images through CreatedImages, and builds an
 * empty in-memory Pool to encode the first checkpoint. Every member then gets its journal start
 * and checkpoint, and the headers follow. created.keep() runs only after the last header is
 * written, so any throw on the way removes the images this call created.
 */
#include "lib/layout/format_pool.h"

#include "lib/core/checked_add.h"
#include "lib/core/error.h"
#include "lib/core/random_id.h"
#include "lib/journal/checkpoint.h"
#include "lib/journal/record.h"
#include "lib/layout/created_images.h"
#include "lib/layout/legacy_format.h"
#include "lib/layout/member_header.h"
#include "lib/layout/new_member_checks.h"
#include "lib/layout/pool.h"
#include "platform/base/clock.h"

namespace teskar {
namespace {

[[noreturn]] void unsupported(const char* message) { throw Error(ErrorCode::Unsupported, message); }

void validate_specs(const std::vector<MemberSpec>& specs, const PoolGeometry& g) {
  // Counts from 2 to 16, the same bounds as header_format's kMinMemberCount and kMaxMemberCount.
  // The manifest area of the header has room for no more.
  if (specs.size() < 2 || specs.size() > 16) unsupported("unsupported v4-v6 image geometry");
  std::uint64_t capacity = 0;
  DistinctPaths seen;
  for (const MemberSpec& requested : specs) {
    if (!member_size_fits(requested.size, g)) unsupported("unsupported v4-v6 image geometry");
    // The total data capacity over all members must fit in 64 bits. A v6 member of 384 MiB, for
    // example, adds 32640 blocks of 4096 bytes, or 133693440 bytes.
    if (!add_without_overflow(capacity, data_end(requested.size, g) - g.data_start)) {
      unsupported("v4-v6 image capacity exceeds range");
    }
    // Both path checks run before anything is created, so a refusal leaves the filesystem
    // untouched. seen catches a path repeated within specs.
    if (!is_new_path(requested.path)) unsupported("v4 format requires new image paths");
    if (!seen.insert(requested.path)) unsupported("v4 image paths must be distinct");
  }
}

std::vector<std::uint64_t> sizes_of(const std::vector<MemberSpec>& specs) {
  std::vector<std::uint64_t> sizes;
  for (const MemberSpec& requested : specs) sizes.push_back(requested.size);
  return sizes;
}

// A new, empty pool over the created members, from which the first
// checkpoint is encoded.
std::unique_ptr<Pool> empty_pool(const PoolGeometry& g, std::vector<std::unique_ptr<PoolMember>> members,
                                 const FormatOptions& options) {
  auto pool = std::make_unique<Pool>(g);
  pool->features = options.features;
  pool->members = std::move(members);
  pool->space.assign(pool->member_count(), MemberSpace{});
  // A data tail at data_start means each member's first allocation goes to its first data block.
  for (MemberSpace& s : pool->space) s.data_tail = g.data_start;
  if (g.tree) {
    const std::uint64_t now = platform::system_time_as_filetime();
    FileEntry& root = pool->root;
    // The tree versions keep times; the root gets one timestamp for all four.
    root.creation_time = root.last_access_time = root.last_write_time = root.change_time = now;
  }
  if (pool->posix()) {
    pool->root.posix.permissions = 0755;
    pool->root.posix.owner = options.root_owner;
    pool->root.posix.group = options.root_group;
  }
  return pool;
}

// Epoch 0 gets the start block for sequence 1 and epoch 1 is zeroed. Both are flushed before the
// checkpoint, which names generation 1, next sequence 1 and epoch 0, goes into slot 0.
void prepare_journal_and_checkpoint(PoolMember& member, const PoolGeometry& g, const Bytes& payload) {
  const Bytes zero_block(kBlockSize, 0);
  member.traced_write(journal_epoch_offset(g, 0), journal_start_block(g, 1));
  member.traced_write(journal_epoch_offset(g, 1), zero_block);
  member.traced_flush();
  write_checkpoint_slot(member, 0, Checkpoint{.generation = 1, .next_sequence = 1, .epoch = 0, .payload = payload}, g);
}

}  // namespace

void format_pool(std::uint32_t version, const std::vector<MemberSpec>& specs, const FormatOptions& options) {
  if (version == 3) return format_v3_images(specs);
  if (version < 4 || version > 7) unsupported("unsupported v4-v6 image geometry");
  const PoolGeometry& g = geometry_for_version(version);
  // Only versions with the group journal (7) accept feature bits. For versions 4 to 6, known is 0,
  // so any bit is refused.
  const std::uint64_t known = g.group_journal ? header_format::kKnownFeatures : 0;
  if ((options.features & ~known) != 0) unsupported("unsupported pool features");
  validate_specs(specs, g);
  const Identity pool_id = make_random_id();
  // Member i's identity is manifest[i].identity, and every header carries the whole manifest.
  const PoolManifest manifest = draw_manifest(sizes_of(specs));

  CreatedImages created;  // removes the images again if anything below fails
  std::vector<std::unique_ptr<PoolMember>> members;
  for (const MemberSpec& requested : specs) {
    members.push_back(std::make_unique<PoolMember>(created.create(requested.path, requested.size), Hooks::Enabled));
  }
  const auto pool = empty_pool(g, std::move(members), options);
  const Bytes payload = encode_checkpoint(*pool);
  // Every member gets the same checkpoint payload, so each one holds the whole metadata.
  for (auto& member : pool->members) prepare_journal_and_checkpoint(*member, g, payload);
  // validate_specs has already limited the count to 16, so it fits in a byte.
  const auto count = static_cast<std::uint8_t>(specs.size());
  for (std::uint8_t i = 0; i < count; ++i) {
    MemberHeader header{pool_id, manifest[i].identity, i, count, specs[i].size, manifest};
    header.features = options.features;
    write_member_header(*pool->members[i], header, g);
  }
  created.keep();
}

// Every member gets the same size; the specs keep the order of paths, so paths[i] becomes member
// i.
void format_pool(std::uint32_t version, const std::vector<std::filesystem::path>& paths, std::uint64_t size,
                 const FormatOptions& options) {
  std::vector<MemberSpec> specs;
  for (const auto& path : paths) specs.push_back({path, size});
  format_pool(version, specs, options);
}

}  // namespace teskar
