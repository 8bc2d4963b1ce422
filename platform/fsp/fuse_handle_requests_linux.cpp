// Requests on open files: open, create, read, write, fsync, release, file
// status and directory listing.

#include <fcntl.h>

#include <vector>

#include "platform/fsp/dir_info.h"
#include "platform/fsp/fuse_request_linux.h"
#include "platform/unicode.h"

namespace teskar::fsp::fuse_request {
namespace {

constexpr std::size_t kDirectoryBufferSize = 64 * 1024;

std::unique_ptr<OpenHandle> open_handle(const char* path, std::uint32_t create_options, int flags, int& result) {
  std::u16string name;
  result = name_from_path(path, name);
  if (result != 0) return nullptr;
  FileSystem& fs = file_system();
  auto handle = std::make_unique<OpenHandle>();
  FileInfo info;
  NtStatus status = callbacks().open(fs, name.c_str(), create_options, access_for_flags(flags), handle->context, info);
  if (is_success(status) && (flags & O_TRUNC) != 0) {
    status = callbacks().overwrite(fs, handle->context, 0, false, 0, info);
    if (!is_success(status)) {
      callbacks().cleanup(fs, handle->context, name.c_str(), 0);
      callbacks().close(fs, handle->context);
    }
  }
  result = result_of(status);
  return result == 0 ? std::move(handle) : nullptr;
}

// The bytes `context`'s data occupies, when the file system tells; else the
// allocation size of `info`. A folder holds no data: no need to ask.
std::uint64_t allocated_size(FileContext context, const FileInfo& info) {
  std::uint64_t bytes = 0;
  if ((info.file_attributes & kFileAttributeDirectory) != 0) return 0;
  if (callbacks().get_allocated_size == nullptr) return info.allocation_size;
  if (!is_success(callbacks().get_allocated_size(file_system(), context, bytes))) return info.allocation_size;
  return bytes;
}

// Also the lookup of a name. A name that no file here can have is simply
// not there: programs probe such names (git asks whether "HEAD~1:f" is a
// file) and take anything but ENOENT for a failure.
int do_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  return guarded([&] {
    const int result = with_context(path, fi, [&](FileContext context) {
      FileInfo info;
      const NtStatus status = callbacks().get_file_info(file_system(), context, info);
      if (is_success(status)) {
        fill_stat(info, allocated_size(context, info), path != nullptr ? path : "", binding().stat_defaults, *st);
      }
      return result_of(status);
    });
    const bool lookup = fi == nullptr;
    return lookup && result == -EINVAL ? -ENOENT : result;
  });
}

int do_open(const char* path, fuse_file_info* fi) {
  return guarded([&] {
    int result = 0;
    std::unique_ptr<OpenHandle> handle = open_handle(path, kFileNonDirectoryFile, fi->flags, result);
    if (handle) keep_handle(fi, std::move(handle));
    return result;
  });
}

int do_opendir(const char* path, fuse_file_info* fi) {
  return guarded([&] {
    int result = 0;
    std::unique_ptr<OpenHandle> handle = open_handle(path, kFileDirectoryFile, O_RDONLY, result);
    if (handle) keep_handle(fi, std::move(handle));
    return result;
  });
}

int do_create(const char* path, mode_t mode, fuse_file_info* fi) {
  return guarded([&] {
    std::u16string name;
    if (const int error = name_from_path(path, name); error != 0) return error;
    auto handle = std::make_unique<OpenHandle>();
    FileInfo info;
    const NtStatus status = callbacks().create(file_system(), name.c_str(), kFileNonDirectoryFile,
                                               access_for_flags(fi->flags), 0, nullptr, 0, handle->context, info);
    if (!is_success(status)) return result_of(status);
    handle->read_only_on_release = (mode & 0222) == 0;
    keep_handle(fi, std::move(handle));
    return 0;
  });
}

int do_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return guarded([&] {
    std::uint32_t done = 0;
    const std::span<std::uint8_t> target(reinterpret_cast<std::uint8_t*>(buffer), size);
    const NtStatus status =
        callbacks().read(file_system(), handle_of(fi).context, target, static_cast<std::uint64_t>(offset), done);
    if (status == kStatusEndOfFile) return 0;
    return is_success(status) ? static_cast<int>(done) : result_of(status);
  });
}

int do_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return guarded([&] {
    std::uint32_t done = 0;
    FileInfo info;
    const std::span<const std::uint8_t> source(reinterpret_cast<const std::uint8_t*>(buffer), size);
    const bool append = (fi->flags & O_APPEND) != 0 && !binding().writeback;
    const NtStatus status = callbacks().write(file_system(), handle_of(fi).context, source,
                                              static_cast<std::uint64_t>(offset), append, false, done, info);
    return is_success(status) ? static_cast<int>(done) : result_of(status);
  });
}

int do_fsync(const char*, int, fuse_file_info* fi) {
  return guarded([&] { return result_of(callbacks().flush(file_system(), handle_of(fi).context, nullptr)); });
}

// Makes a file created without write permission read-only; best effort,
// since a release cannot fail (a pool without attributes keeps none).
void apply_read_only(FileContext context) {
  FileInfo info;
  if (!is_success(callbacks().get_file_info(file_system(), context, info))) return;
  callbacks().set_basic_info(file_system(), context, info.file_attributes | kFileAttributeReadOnly, 0, 0, 0, 0, info);
}

int do_release(const char*, fuse_file_info* fi) {
  return guarded([&] {
    const std::unique_ptr<OpenHandle> handle = take_handle(fi);
    if (handle->read_only_on_release) apply_read_only(handle->context);
    callbacks().cleanup(file_system(), handle->context, nullptr, 0);
    callbacks().close(file_system(), handle->context);
    return 0;
  });
}

// Adds the listed entries to FUSE's buffer. False when FUSE refused one.
bool add_entries(const DirListing& listing, const char* folder, void* buffer, fuse_fill_dir_t filler) {
  for (const DirInfo& entry : listing.entries) {
    const std::optional<std::string> name = platform::utf16_to_utf8(entry.file_name);
    if (!name) return false;
    struct stat st;
    fill_stat(entry.file_info, child_path(folder, *name), binding().stat_defaults, st);
    if (filler(buffer, name->c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) return false;
  }
  return true;
}

// Adds "." and "..", which every Linux listing has; both carry the status
// of the listed folder (its parent is not at hand).
int add_dot_entries(const char* folder, void* buffer, fuse_fill_dir_t filler, FileContext context) {
  FileInfo info;
  const NtStatus status = callbacks().get_file_info(file_system(), context, info);
  if (!is_success(status)) return result_of(status);
  struct stat st;
  fill_stat(info, folder, binding().stat_defaults, st);
  for (const char* name : {".", ".."}) {
    if (filler(buffer, name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) return -ENOMEM;
  }
  return 0;
}

int do_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  return guarded([&] {
    const int dots = add_dot_entries(path != nullptr ? path : "/", buffer, filler, handle_of(fi).context);
    if (dots != 0) return dots;
    std::vector<std::uint8_t> records(kDirectoryBufferSize);
    std::u16string marker;
    for (bool first = true;; first = false) {
      std::uint32_t filled = 0;
      const NtStatus status = callbacks().read_directory(file_system(), handle_of(fi).context, nullptr,
                                                         first ? nullptr : marker.c_str(), records, filled);
      if (!is_success(status)) return result_of(status);
      const DirListing listing = read_dir_buffer(std::span(records).first(filled));
      if (!add_entries(listing, path != nullptr ? path : "/", buffer, filler)) return -ENOMEM;
      if (listing.ended) return 0;
      if (listing.entries.empty()) return -EIO;  // a record larger than the buffer: no progress
      marker = listing.entries.back().file_name;
    }
  });
}

}  // namespace

// Set while FUSE calls the handlers outside a request on this thread.
thread_local FuseBinding* binding_outside_requests = nullptr;

FuseBinding& binding() {
  if (binding_outside_requests != nullptr) return *binding_outside_requests;
  return *static_cast<FuseBinding*>(fuse_get_context()->private_data);
}

void keep_handle(fuse_file_info* fi, std::unique_ptr<OpenHandle> handle) {
  FuseBinding& bound = binding();
  const std::lock_guard<std::mutex> guard(bound.handles_mutex);
  bound.open_handles.insert(handle.get());
  fi->fh = reinterpret_cast<std::uintptr_t>(handle.release());
}

std::unique_ptr<OpenHandle> take_handle(const fuse_file_info* fi) {
  std::unique_ptr<OpenHandle> handle(&handle_of(fi));
  FuseBinding& bound = binding();
  const std::lock_guard<std::mutex> guard(bound.handles_mutex);
  bound.open_handles.erase(handle.get());
  return handle;
}

int name_from_path(const char* path, std::u16string& name) {
  const std::string_view text = path != nullptr ? path : "";
  if (exceeds_name_limits(text)) return -ENAMETOOLONG;
  std::optional<std::u16string> converted = name_for_path(text);
  if (!converted) return -EINVAL;
  name = std::move(*converted);
  return 0;
}

std::uint32_t access_for_flags(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return binding().writeback ? kFileGenericRead | kFileGenericWrite : kFileGenericWrite;
    case O_RDWR:
      return kFileGenericRead | kFileGenericWrite;
    default:
      return kFileGenericRead;
  }
}

TemporaryOpen::TemporaryOpen(const std::u16string& name, std::uint32_t create_options, std::uint32_t granted_access)
    : name_(name) {
  status_ = callbacks().open(file_system(), name_.c_str(), create_options, granted_access, context_, info_);
}

TemporaryOpen::~TemporaryOpen() {
  if (!ok()) return;
  if (!cleaned_up_) callbacks().cleanup(file_system(), context_, name_.c_str(), 0);
  callbacks().close(file_system(), context_);
}

void TemporaryOpen::cleanup(std::uint32_t flags) {
  if (!ok() || cleaned_up_) return;
  callbacks().cleanup(file_system(), context_, name_.c_str(), flags);
  cleaned_up_ = true;
}

void add_handle_requests(fuse_operations& operations) {
  operations.getattr = do_getattr;
  operations.open = do_open;
  operations.opendir = do_opendir;
  operations.create = do_create;
  operations.read = do_read;
  operations.write = do_write;
  // No flush: a close makes nothing durable that is not durable already
  // (each write request is, and with the writeback cache the kernel sends a
  // file's pages before it would send the flush). libfuse answers ENOSYS to
  // the first close and the kernel sends no more, one request less per close.
  operations.fsync = do_fsync;
  operations.fsyncdir = do_fsync;
  operations.release = do_release;
  operations.releasedir = do_release;
  operations.readdir = do_readdir;
}

}  // namespace teskar::fsp::fuse_request

namespace teskar::fsp {

void serve_outside_requests(FuseBinding* binding) { fuse_request::binding_outside_requests = binding; }

void close_open_handles(FuseBinding& binding) {
  std::unordered_set<fuse_request::OpenHandle*> left;
  {
    const std::lock_guard<std::mutex> guard(binding.handles_mutex);
    left.swap(binding.open_handles);
  }
  FileSystem& fs = *binding.file_system;
  for (fuse_request::OpenHandle* pointer : left) {
    const std::unique_ptr<fuse_request::OpenHandle> handle(pointer);
    fs.interface().cleanup(fs, handle->context, nullptr, 0);
    fs.interface().close(fs, handle->context);
  }
}

}  // namespace teskar::fsp
