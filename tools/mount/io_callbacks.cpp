// Callbacks on an open handle's contents and metadata: read, write, flush,
// file information, times and attributes, size.

#include <algorithm>

#include "lib/files/file_io.h"
#include "lib/files/namespace_operations.h"
#include "lib/files/queries.h"
#include "platform/base/clock.h"
#include "tools/mount/callback_frame.h"
#include "tools/mount/callbacks.h"
#include "tools/mount/file_information.h"

namespace teskar::mount {
namespace {

using fsp::FileContext;
using fsp::NtStatus;

// What a handle needs before its contents are read or changed: not deleted,
// not a directory.
NtStatus check_file_handle(const MountContext& context, const OpenFile& file) {
  if (file.deleted) return fsp::kStatusDeletePending;
  if (is_directory(context, file)) return fsp::kStatusFileIsADirectory;
  return fsp::kStatusSuccess;
}

constexpr std::uint64_t kFiletimeUnitsPerDay = 864000000000ull;

// Pools that keep Linux metadata keep access times as Linux's relatime
// does: a read moves the access time when it is not after the last write
// or change, or is a day old; other reads change nothing. The change is
// staged: the FUSE host answers the read without waiting for it, and it
// becomes durable with the next commit (or at unmount), so reading never
// waits for a flush there.
void note_access(MountContext& context, const FileInfo& entry) {
  if (!context.keeps_access_times) return;
  const std::uint64_t now = platform::system_time_as_filetime();
  const std::uint64_t accessed = entry.last_access_time;
  const bool stale = accessed <= std::max(entry.last_write_time, entry.change_time) ||
                     now >= accessed + kFiletimeUnitsPerDay;
  if (stale && now > accessed) set_metadata(*context.pool, entry.file_id, kKeepAttributes, 0, now, 0, 0);
}

NtStatus read(fsp::FileSystem& fs, FileContext file_context, std::span<std::uint8_t> buffer, std::uint64_t offset,
              std::uint32_t& bytes_transferred) {
  bytes_transferred = 0;
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    const OpenFile& file = open_file_of(file_context);
    const NtStatus usable = check_file_handle(context, file);
    if (!fsp::is_success(usable) || buffer.empty()) return usable;
    const std::string path = current_path(context, file);
    const FileInfo entry = file_info(*context.pool, path);
    if (offset >= entry.size) return fsp::kStatusEndOfFile;
    bytes_transferred = static_cast<std::uint32_t>(read_file(*context.pool, path, offset, buffer));
    note_access(context, entry);
    return fsp::kStatusSuccess;
  });
}

NtStatus write(fsp::FileSystem& fs, FileContext file_context, std::span<const std::uint8_t> buffer,
               std::uint64_t offset, bool write_to_end_of_file, bool constrained_io, std::uint32_t& bytes_transferred,
               fsp::FileInfo& info) {
  bytes_transferred = 0;
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    const OpenFile& file = open_file_of(file_context);
    const NtStatus usable = check_file_handle(context, file);
    if (!fsp::is_success(usable)) return usable;
    const std::string path = current_path(context, file);
    const std::uint64_t size = file_info(*context.pool, path).size;
    const std::uint64_t start = write_to_end_of_file ? size : offset;
    std::size_t length = buffer.size();
    // Constrained (paging) I/O never extends the file.
    if (constrained_io)
      length = start >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(length, size - start));
    if (length != 0) {
      bytes_transferred = static_cast<std::uint32_t>(write_file(*context.pool, path, start, buffer.first(length)));
    }
    return fill_file_info(context, file, info);
  });
}

NtStatus flush(fsp::FileSystem& fs, FileContext file_context, fsp::FileInfo* info) {
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    teskar::flush(*context.pool);
    if (file_context == nullptr || info == nullptr) return fsp::kStatusSuccess;
    return fill_file_info(context, open_file_of(file_context), *info);
  });
}

// What this thread's callbacks staged is durable once this returns: the
// host calls it before it answers, without its own locks, so concurrent
// requests share a round.
NtStatus await_changes(fsp::FileSystem& fs) { return await_own_changes(context_of(fs)); }

NtStatus get_file_info(fsp::FileSystem& fs, FileContext file_context, fsp::FileInfo& info) {
  MountContext& context = context_of(fs);
  return run_locked(context, [&] { return fill_file_info(context, open_file_of(file_context), info); });
}

NtStatus set_basic_info(fsp::FileSystem& fs, FileContext file_context, std::uint32_t attributes,
                        std::uint64_t creation_time, std::uint64_t last_access_time, std::uint64_t last_write_time,
                        std::uint64_t change_time, fsp::FileInfo& info) {
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    const OpenFile& file = open_file_of(file_context);
    if (!context.v6) return fsp::kStatusNotSupported;
    if (file.deleted) return fsp::kStatusDeletePending;
    set_metadata(*context.pool, file.file_id, attributes, creation_time, last_access_time, last_write_time,
                 change_time);
    return fill_file_info(context, file, info);
  });
}

NtStatus set_file_size(fsp::FileSystem& fs, FileContext file_context, std::uint64_t new_size, bool set_allocation_size,
                       fsp::FileInfo& info) {
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    const OpenFile& file = open_file_of(file_context);
    const NtStatus usable = check_file_handle(context, file);
    if (!fsp::is_success(usable)) return usable;
    const std::string path = current_path(context, file);
    const std::uint64_t size = file_info(*context.pool, path).size;
    // Allocation is never grown ahead of the data; only a smaller
    // allocation cuts the file.
    if (!set_allocation_size || new_size < size) resize_file(*context.pool, path, new_size);
    return fill_file_info(context, file, info);
  });
}

NtStatus get_allocated_size(fsp::FileSystem& fs, FileContext file_context, std::uint64_t& bytes) {
  MountContext& context = context_of(fs);
  return run_locked(context, [&] {
    const OpenFile& file = open_file_of(file_context);
    if (file.deleted) return fsp::kStatusDeletePending;
    bytes = file.is_root ? 0 : allocated_bytes(*context.pool, current_path(context, file));
    return fsp::kStatusSuccess;
  });
}

}  // namespace

void add_io_callbacks(fsp::FileSystemInterface& table) {
  table.get_allocated_size = get_allocated_size;
  table.read = read;
  table.write = write;
  table.flush = flush;
  table.await_changes = await_changes;
  table.get_file_info = get_file_info;
  table.set_basic_info = set_basic_info;
  table.set_file_size = set_file_size;
}

}  // namespace teskar::mount
