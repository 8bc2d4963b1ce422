#include "platform/files/file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/base/windows_text_windows.h"

namespace teskar::platform {
namespace {

struct ModeFlags {
  DWORD access;
  DWORD share;        // 0: no other opener at all, as the C runtime's exclusive streams
  DWORD disposition;
  int crt_flags;
};

ModeFlags flags_for(OpenMode mode) {
  constexpr DWORD read_write = GENERIC_READ | GENERIC_WRITE;
  switch (mode) {
    case OpenMode::CreateNewExclusive:
      return {read_write, 0, CREATE_NEW, _O_RDWR | _O_BINARY};
    case OpenMode::ExclusiveReadOnly:
      return {GENERIC_READ, 0, OPEN_EXISTING, _O_RDONLY | _O_BINARY};
    case OpenMode::ExclusiveReadWrite:
      return {read_write, 0, OPEN_EXISTING, _O_RDWR | _O_BINARY};
    case OpenMode::UnlockedReadOnly:
      return {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
              _O_RDONLY | _O_BINARY};
  }
  return {GENERIC_READ, 0, OPEN_EXISTING, _O_RDONLY | _O_BINARY};
}

HANDLE handle_of(int descriptor) { return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)); }

// Reads or writes at `offset` without moving a shared file position: each
// call names its offset in the OVERLAPPED record.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

constexpr std::uint64_t kLargestCall = 1u << 30;  // one ReadFile or WriteFile moves at most this

}  // namespace

void File::close() {
  if (descriptor_ >= 0) {
    ::_close(descriptor_);  // closes the handle, which ends the sharing restriction
    descriptor_ = -1;
  }
}

Status File::open(const std::filesystem::path& path, OpenMode mode, File& file) {
  file.close();
  const ModeFlags flags = flags_for(mode);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {kNotRegularFile};
  }
  const HANDLE handle = ::CreateFileW(path.c_str(), flags.access, flags.share, nullptr, flags.disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {last_error()};
  // Devices, pipes and consoles open too; only a disk file is a member.
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    return {kNotRegularFile};
  }
  const int descriptor = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags.crt_flags);
  if (descriptor < 0) {
    ::CloseHandle(handle);
    return {ERROR_TOO_MANY_OPEN_FILES};
  }
  file = File(descriptor);
  return {};
}

Transfer File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  Transfer t;
  while (t.done < buffer.size()) {
    OVERLAPPED where = at_offset(offset + t.done);
    const DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size() - t.done, kLargestCall));
    DWORD moved = 0;
    if (!::ReadFile(handle_of(descriptor_), buffer.data() + t.done, wanted, &moved, &where)) {
      const int error = last_error();
      if (error != ERROR_HANDLE_EOF) t.error = error;
      return t;
    }
    if (moved == 0) return t;  // end of file
    t.done += moved;
  }
  return t;
}

Transfer File::write_at(std::uint64_t offset, std::span<const std::uint8_t> buffer) {
  Transfer t;
  while (t.done < buffer.size()) {
    OVERLAPPED where = at_offset(offset + t.done);
    const DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size() - t.done, kLargestCall));
    DWORD moved = 0;
    if (!::WriteFile(handle_of(descriptor_), buffer.data() + t.done, wanted, &moved, &where)) {
      t.error = last_error();
      return t;
    }
    if (moved == 0) {
      t.error = ERROR_WRITE_FAULT;
      return t;
    }
    t.done += moved;
  }
  return t;
}

Status File::flush(bool) {
  // FlushFileBuffers writes the file's data and metadata through the
  // system's cache and the device's write cache.
  if (!::FlushFileBuffers(handle_of(descriptor_))) return {last_error()};
  return {};
}

Status File::resize(std::uint64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFileInformationByHandle(handle_of(descriptor_), FileEndOfFileInfo, &end, sizeof end)) {
    return {last_error()};
  }
  return {};
}

Status File::size(std::uint64_t& length) const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(descriptor_), &size)) return {last_error()};
  length = static_cast<std::uint64_t>(size.QuadPart);
  return {};
}

Status flush_directory(const std::filesystem::path&) {
  // NTFS journals its folder entries itself, and the renames below are made
  // with MOVEFILE_WRITE_THROUGH; a folder has nothing more to flush.
  return {};
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {last_error()};
  return {};
}

Status remove_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str())) return {last_error()};
  return {};
}

}  // namespace teskar::platform
