#include "tools/ctl/discovery.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "lib/core/error.h"
#include "lib/core/identity_text.h"
#include "platform/base/path_text.h"
#include "platform/base/system_error.h"
#include "platform/files/file.h"
#include "platform/session/drive_table.h"

namespace teskar::ctl {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMiB = 1048576;

// The path a found member is reported under: every link resolved where
// possible, else the absolute path with "." and ".." removed.
fs::path canonical_form(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (!ec) return canonical;
  canonical = fs::absolute(path, ec);
  return (ec ? path : canonical).lexically_normal();
}

void examine_candidate(Discovery& d, const fs::path& path) {
  const auto identity = platform::file_identity(path);
  if (!identity || !d.examined.insert(*identity).second) return;
  const DiscoveredHeader header = read_discovered_header(path);
  if (!header.valid || header.pool_id != d.pool_id || header.version != d.version) return;
  if (header.manifest != d.manifest) {
    throw Error(ErrorCode::Corrupted, "matching pool ID has a different member manifest");
  }
  MemberSlot& slot = d.slots[header.member_index];
  // Which of the two is the member cannot be told from here (a backup copy
  // carries the same header, and a stale one an older journal), so nothing
  // is mounted; the user learns which files to sort out.
  if (slot.found) {
    throw Error(ErrorCode::AlreadyExists, "two paths claim the same pool member identity: " + platform::utf8_of(slot.path) +
                                              " and " + platform::utf8_of(canonical_form(path)) +
                                              " (move the copy out of the folders searched)");
  }
  slot.path = canonical_form(path);
  slot.found = true;
}

// Walks `folder` and everything below it, skipping folders that may not be
// entered; any other failure of the walk ends it quietly.
void search_folder(Discovery& d, const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec && size >= kMinV6MemberSize) examine_candidate(d, it->path());
  }
}

// A root the user named must be there: a mistyped one would otherwise leave
// members missing without a word. The default places may be missing.
void search_root(Discovery& d, const fs::path& root, bool named_by_user = false) {
  std::error_code ec;
  const fs::file_status status = fs::status(root, ec);
  if (ec && named_by_user) {
    throw Error(ErrorCode::NotFound,
                "cannot read search root: " + platform::utf8_of(root) + platform::system_error_suffix(ec.value()));
  }
  if (ec) return;
  if (fs::is_regular_file(status)) {
    examine_candidate(d, root);
  } else if (fs::is_directory(status)) {
    search_folder(d, root);
  }
}

void search_drive_folders(Discovery& d) {
  const std::uint32_t drives = platform::logical_drives();
  for (int k = 0; k < 26; ++k) {
    if ((drives & (1u << k)) != 0) search_root(d, platform::drive_folder(static_cast<char>('A' + k)) / "Teskar");
  }
}

// Why the seed cannot even be read (it does not exist, is not a regular
// file, ...), as a suffix; empty when it can be read and only its contents
// are wrong.
std::string seed_unreadable_reason(const fs::path& seed) {
  platform::File file;
  const platform::Status opened = platform::File::open(seed, platform::OpenMode::UnlockedReadOnly, file);
  return opened.ok() ? std::string() : platform::system_error_suffix(opened.error);
}

}  // namespace

bool Discovery::complete() const {
  return std::all_of(slots.begin(), slots.end(), [](const MemberSlot& s) { return s.found; });
}

Discovery discover_members(const fs::path& seed, const std::vector<fs::path>& search_roots) {
  const DiscoveredHeader header = read_discovered_header(seed);
  if (!header.valid) throw Error(ErrorCode::Unsupported, "seed is not a valid current v6 member image: " + platform::utf8_of(seed) + seed_unreadable_reason(seed));
  Discovery d;
  d.pool_id = header.pool_id;
  d.member_id = header.member_id;
  d.member_index = header.member_index;
  d.manifest = header.manifest;
  d.version = header.version;
  d.slots.resize(d.manifest.size());
  examine_candidate(d, seed);
  search_root(d, canonical_form(seed).parent_path());
  search_drive_folders(d);
  for (const fs::path& root : search_roots) search_root(d, root, true);
  return d;
}

void write_discovery_report(const Discovery& d, std::ostream& out) {
  out << "pool: " << hex_identity(d.pool_id) << "\n";
  for (std::size_t i = 0; i < d.slots.size(); ++i) {
    out << "member[" << i << "]: " << (d.slots[i].found ? platform::utf8_of(d.slots[i].path) : "MISSING") << " ("
        << d.manifest[i].size / kMiB << " MiB)\n";
  }
}

}  // namespace teskar::ctl

namespace teskar::ctl {

void write_degraded_hint(const Discovery& d, std::ostream& out) {
  const auto missing = static_cast<std::size_t>(
      std::count_if(d.slots.begin(), d.slots.end(), [](const MemberSlot& s) { return !s.found; }));
  if (missing == 0) return;
  out << "degraded: " << missing << " of " << d.slots.size()
      << " members missing; a read-only mount of the rest is possible (teskarctl mount -o degraded <drive:> "
         "<seed.img>, mount -o degraded); files with data on a missing member cannot be read\n";
}

}  // namespace teskar::ctl
