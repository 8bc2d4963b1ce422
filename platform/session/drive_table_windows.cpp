#include "platform/session/drive_table.h"

#include <windows.h>

#include <cstdlib>

namespace teskar::platform {

// Windows has real drives; the drive root only holds what programs leave for
// later (none of it is needed to mount). It is the user's temporary folder.
std::filesystem::path drive_root() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return std::filesystem::path(L"C:\\") / L"Teskar";
  return std::filesystem::path(std::wstring(buffer, length)) / L"Teskar";
}

// "L:\", the root of drive L.
std::filesystem::path drive_folder(char letter) {
  return std::filesystem::path(std::wstring{static_cast<wchar_t>(letter), L':', L'\\'});
}

std::uint32_t logical_drives() { return static_cast<std::uint32_t>(::GetLogicalDrives()); }

DriveType drive_type(char letter) {
  const std::wstring root{static_cast<wchar_t>(letter), L':', L'\\'};
  // Anything but "no root folder" uses the letter: a disk, a network share,
  // a CD drive, another mount.
  return ::GetDriveTypeW(root.c_str()) == DRIVE_NO_ROOT_DIR ? DriveType::NoRootDir : DriveType::Mounted;
}

}  // namespace teskar::platform
