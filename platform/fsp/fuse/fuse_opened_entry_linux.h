#pragma once
// An entry the FUSE host opens through the file system's callbacks for a
// step of its own, and the two steps it takes on one: deleting it as WinFsp
// does, and reading a folder's whole listing. Only the file system is
// needed, so that the host can also use them before it serves (to remove
// what a killed mount left hidden).

#include <cstdint>
#include <string>

#include "platform/fsp/dir_info.h"
#include "platform/fsp/file_system.h"

namespace teskar::fsp {

// Open now; Cleanup (unless cleanup() did it) and Close when it goes.
class OpenedEntry {
 public:
  OpenedEntry(FileSystem& fs, const std::u16string& name, std::uint32_t create_options, std::uint32_t granted_access);
  OpenedEntry(const OpenedEntry&) = delete;
  OpenedEntry& operator=(const OpenedEntry&) = delete;
  ~OpenedEntry();

  NtStatus status() const { return status_; }
  bool ok() const { return is_success(status_); }
  FileContext context() const { return context_; }
  const FileInfo& info() const { return info_; }
  const std::u16string& name() const { return name_; }

  // Cleans up now with `flags` (for example kCleanupDelete); Close still
  // waits for the destructor.
  void cleanup(std::uint32_t flags);

 private:
  FileSystem& fs_;
  std::u16string name_;
  NtStatus status_ = kStatusUnsuccessful;
  FileContext context_ = nullptr;
  FileInfo info_;
  bool cleaned_up_ = false;
};

// Deletes the open `entry` as WinFsp does: CanDelete, then Cleanup with the
// delete flag. A file's own read-only attribute does not guard its removal,
// as on any Linux file system: it is cleared first, and set again when the
// file is not deleted after all (a file system that keeps Linux metadata
// lets its permission bits decide and deletes it as it is, in one change).
// Cleanup reports nothing, so a context that
// was not marked deleted afterwards is a failure (kStatusIoDeviceError).
// REQUIRES: entry.ok().
NtStatus delete_entry(FileSystem& fs, OpenedEntry& entry);

// Reads every entry of the open folder `context` and passes each to `use`: a
// listing may take several ReadDirectory calls, each continuing after the
// last name of the one before. A call that neither ends the listing nor
// returns an entry (a record larger than the buffer) fails it with
// kStatusIoDeviceError, as does any failed call with its status.
template <typename Use>
NtStatus list_folder(FileSystem& fs, FileContext context, Use&& use);

// The buffer each ReadDirectory call of list_folder fills.
inline constexpr std::size_t kListingBufferSize = 64 * 1024;

template <typename Use>
NtStatus list_folder(FileSystem& fs, FileContext context, Use&& use) {
  std::vector<std::uint8_t> records(kListingBufferSize);
  std::u16string marker;
  for (bool first = true;; first = false) {
    std::uint32_t filled = 0;
    const NtStatus status =
        fs.interface().read_directory(fs, context, nullptr, first ? nullptr : marker.c_str(), records, filled);
    if (!is_success(status)) return status;
    const DirListing listing = read_dir_buffer(std::span(records).first(filled));
    for (const DirInfo& entry : listing.entries) use(entry);
    if (listing.ended) return kStatusSuccess;
    if (listing.entries.empty()) return kStatusIoDeviceError;  // no progress: it would never end
    marker = listing.entries.back().file_name;
  }
}

}  // namespace teskar::fsp
