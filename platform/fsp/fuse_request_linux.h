#pragma once
// What the FUSE request handlers share: the file system they serve, the
// per-open-file record FUSE keeps for them, and short-lived opens for
// requests that come without an open file.

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "platform/fsp/fuse_operations_linux.h"

namespace teskar::fsp::fuse_request {

// The binding of the request being served, or the one serve_outside_requests
// set for this thread.
FuseBinding& binding();
inline FileSystem& file_system() { return *binding().file_system; }
inline const FileSystemInterface& callbacks() { return binding().file_system->interface(); }

inline int result_of(NtStatus status) { return is_success(status) ? 0 : -errno_for_status(status); }

// Runs a request's body. Nothing may unwind into FUSE's C code, so an escaped
// exception becomes an error number.
template <typename Body>
int guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

// What FUSE keeps for one open file (fuse_file_info::fh).
struct OpenHandle {
  FileContext context = nullptr;
  // Created without write permission: the read-only attribute is set when
  // this handle, the one that created the file, is released, so that the
  // creator can still write what it came to write.
  bool read_only_on_release = false;
};

inline OpenHandle& handle_of(const fuse_file_info* fi) {
  return *reinterpret_cast<OpenHandle*>(static_cast<std::uintptr_t>(fi->fh));
}

// Hands `handle` to FUSE and records it as open.
void keep_handle(fuse_file_info* fi, std::unique_ptr<OpenHandle> handle);

// Takes the handle of `fi` back from FUSE for its release.
std::unique_ptr<OpenHandle> take_handle(const fuse_file_info* fi);

// The WinFsp-style name of `path` into `name`: 0, -ENAMETOOLONG for a
// component over 255 bytes or a path over 1024 bytes (the limits of the
// pool's names), or -EINVAL for a path no name can stand for.
int name_from_path(const char* path, std::u16string& name);

// The granted access for open flags.
std::uint32_t access_for_flags(int flags);

// An Open for the length of one request that has no open file; Cleanup and
// Close follow when it goes.
class TemporaryOpen {
 public:
  TemporaryOpen(const std::u16string& name, std::uint32_t create_options, std::uint32_t granted_access);
  TemporaryOpen(const TemporaryOpen&) = delete;
  TemporaryOpen& operator=(const TemporaryOpen&) = delete;
  ~TemporaryOpen();

  NtStatus status() const { return status_; }
  bool ok() const { return is_success(status_); }
  FileContext context() const { return context_; }
  const FileInfo& info() const { return info_; }

  // Cleans up now with `flags` (for example kCleanupDelete); Close still
  // waits for the destructor.
  void cleanup(std::uint32_t flags);

 private:
  std::u16string name_;
  NtStatus status_ = kStatusUnsuccessful;
  FileContext context_ = nullptr;
  FileInfo info_;
  bool cleaned_up_ = false;
};

// Runs `use` with the open file of `fi`, or when there is none with a
// temporary open of `path`; returns its result or the open's error.
template <typename Use>
int with_context(const char* path, const fuse_file_info* fi, Use&& use) {
  if (fi != nullptr) return use(handle_of(fi).context);
  std::u16string name;
  if (const int error = name_from_path(path, name); error != 0) return error;
  TemporaryOpen entry(name, 0, kFileGenericRead);
  if (!entry.ok()) return result_of(entry.status());
  return use(entry.context());
}

// The request handlers, by kind.
void add_handle_requests(fuse_operations& operations);
void add_namespace_requests(fuse_operations& operations);

}  // namespace teskar::fsp::fuse_request
