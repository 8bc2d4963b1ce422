/*
 * Opens an entry through the file system's callbacks and ties Cleanup and Close to the object's
 * lifetime, and deletes an open entry by CanDelete followed by Cleanup with the delete flag. The
 * destructor does nothing if the open failed; otherwise it runs a flagless Cleanup unless
 * cleanup() already ran, then Close.
 */
#include "platform/fsp/fuse/fuse_opened_entry_linux.h"

namespace teskar::fsp {
namespace {

// The FileInfo the callback fills is discarded.
NtStatus set_attributes(FileSystem& fs, FileContext context, std::uint32_t attributes) {
  FileInfo info;
  return fs.interface().set_basic_info(fs, context, attributes, 0, 0, 0, 0, info);
}

}  // namespace

OpenedEntry::OpenedEntry(FileSystem& fs, const std::u16string& name, std::uint32_t create_options,
                         std::uint32_t granted_access)
    : fs_(fs), name_(name) {
  status_ = fs_.interface().open(fs_, name_.c_str(), create_options, granted_access, context_, info_);
}

OpenedEntry::~OpenedEntry() {
  if (!ok()) return;
  if (!cleaned_up_) fs_.interface().cleanup(fs_, context_, name_.c_str(), 0);
  fs_.interface().close(fs_, context_);
}

void OpenedEntry::cleanup(std::uint32_t flags) {
  if (!ok() || cleaned_up_) return;
  fs_.interface().cleanup(fs_, context_, name_.c_str(), flags);
  cleaned_up_ = true;
}

NtStatus delete_entry(FileSystem& fs, OpenedEntry& entry) {
  const std::uint32_t attributes = entry.info().file_attributes;
  // Only a non-folder without Linux metadata counts: ReadOnly|Directory masks to itself, not
  // ReadOnly, so a read-only folder is left as it is.
  const bool read_only = !entry.info().posix.known &&
                         (attributes & (kFileAttributeReadOnly | kFileAttributeDirectory)) == kFileAttributeReadOnly;
  if (read_only) {
    const NtStatus cleared = set_attributes(fs, entry.context(), attributes & ~kFileAttributeReadOnly);
    if (!is_success(cleared)) return cleared;
  }
  NtStatus status = fs.interface().can_delete(fs, entry.context(), entry.name().c_str());
  if (is_success(status)) {
    entry.cleanup(kCleanupDelete);
    FileInfo after;
    // Cleanup returns nothing, so only a delete-pending status shows it took effect.
    if (fs.interface().get_file_info(fs, entry.context(), after) != kStatusDeletePending) {
      status = kStatusIoDeviceError;
    }
  }
  // The restore's own result is ignored, so the first failure is what the caller sees.
  if (!is_success(status) && read_only) set_attributes(fs, entry.context(), attributes);
  return status;
}

}  // namespace teskar::fsp
