/*
 * Finds the identity of a file on Windows and finds repeated files in a list of paths. The file is
 * opened with no access rights, and its volume serial number and file index are read from that
 * handle. file_identities looks up each path once, in order. earlier_same_file then scans that
 * list, so callers must build the list before asking about any index.
 */
#include "platform/file_identity.h"

#include <windows.h>

namespace teskar::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  // No access rights and full sharing: looking at a file disturbs no opener.
  // Backup semantics let the same call open a folder.
  const HANDLE handle = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  // The handle is closed before the result is checked, so it is released on both the success and
  // the failure path.
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  if (!known) return std::nullopt;
  // The two 32-bit halves of the index make one 64-bit number: high 1 and low 5 give 0x100000005.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::vector<std::optional<FileIdentity>> file_identities(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::optional<FileIdentity>> identities;
  for (const auto& path : paths) identities.push_back(file_identity(path));
  return identities;
}

std::optional<std::size_t> earlier_same_file(const std::vector<std::optional<FileIdentity>>& identities,
                                             std::size_t i) {
  // Two absent identities compare equal. Without this check, two unreachable paths would be
  // reported as the same file. The index `i` must be below the list's size, because nothing checks
  // it.
  if (!identities[i]) return std::nullopt;
  for (std::size_t j = 0; j < i; ++j) {
    if (identities[j] == identities[i]) return j;
  }
  return std::nullopt;
}

}  // namespace teskar::platform
