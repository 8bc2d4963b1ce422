/*
 * Wraps Windows storage ioctls, volume-name calls and a registry read in the platform-neutral
 * structures of volume_inspection.h. Each function takes the native handle or text it needs, makes
 * one DeviceIoControl or Win32 call, and converts the answer; a failed call returns last_error()
 * as the status. GUIDs are copied byte for byte into GuidBytes, and the layout reader reports how
 * many bytes came back so that callers can judge a short answer.
 */
#include "platform/disks/volume_inspection.h"

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <memory>

#include "platform/base/windows_text_windows.h"

namespace teskar::platform {
namespace {

// These asserts tie the header's constants to the SDK's structures; if a layout differs, the build
// fails rather than callers misjudging `returned`.
static_assert(sizeof(GUID) == sizeof(GuidBytes));
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == drive_layout_header_size);
static_assert(sizeof(PARTITION_INFORMATION_EX) == drive_layout_entry_size);

// A GUID structure in memory is the partition table's byte order: the first
// three fields little-endian, then eight bytes as they come.
GuidBytes bytes_of(const GUID& guid) {
  GuidBytes bytes;
  std::memcpy(bytes.data(), &guid, bytes.size());
  return bytes;
}

PartitionInformation information_of(const PARTITION_INFORMATION_EX& p) {
  PartitionInformation information;
  information.gpt = p.PartitionStyle == PARTITION_STYLE_GPT;
  information.offset = p.StartingOffset.QuadPart;
  information.length = p.PartitionLength.QuadPart;
  // For an MBR partition the Gpt member is not the one in use, so the GUIDs stay zero.
  if (information.gpt) {
    information.type = bytes_of(p.Gpt.PartitionType);
    information.id = bytes_of(p.Gpt.PartitionId);
  }
  return information;
}

HANDLE handle_of(const BlockDevice& device) { return slot_handle(device.native()); }

// The answer of a wide call that fills a buffer of MAX_PATH characters.
std::string text_of(const wchar_t* text) { return narrow_text(std::wstring_view(text)); }

}  // namespace

Status partition_information(const BlockDevice& volume, PartitionInformation& information) {
  PARTITION_INFORMATION_EX answer{};
  DWORD returned = 0;
  if (!::DeviceIoControl(handle_of(volume), IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &answer, sizeof answer,
                         &returned, nullptr)) {
    return {last_error()};
  }
  information = information_of(answer);
  return {};
}

Status volume_extents(const BlockDevice& volume, VolumeExtents& extents) {
  VOLUME_DISK_EXTENTS answer{};
  DWORD returned = 0;
  // Cleared first, so the several-disks answer leaves every other field zero.
  extents = VolumeExtents{};
  if (!::DeviceIoControl(handle_of(volume), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &answer, sizeof answer,
                         &returned, nullptr)) {
    const int error = last_error();
    // The structure has room for one extent; a volume on more disks fails with ERROR_MORE_DATA,
    // which is reported as `several_disks` with an ok status.
    if (error != ERROR_MORE_DATA) return {error};
    extents.several_disks = true;
    return {};
  }
  extents.count = answer.NumberOfDiskExtents;
  extents.disk = answer.Extents[0].DiskNumber;
  extents.offset = answer.Extents[0].StartingOffset.QuadPart;
  extents.length = answer.Extents[0].ExtentLength.QuadPart;
  return {};
}

Status drive_layout(const BlockDevice& disk, DriveLayout& layout) {
  constexpr DWORD buffer_size = 64 << 10;
  // Aligned for the structure it receives.
  auto buffer = std::make_unique<std::uint64_t[]>(buffer_size / sizeof(std::uint64_t));
  DWORD returned = 0;
  if (!::DeviceIoControl(handle_of(disk), IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.get(), buffer_size,
                         &returned, nullptr)) {
    return {last_error()};
  }
  // Reset only after the call succeeds; a failed call leaves `layout` as it was.
  layout = DriveLayout{};
  layout.returned = returned;
  // Fewer than 48 bytes means the fixed part is missing: only `returned` is set.
  if (returned < drive_layout_header_size) return {};
  const auto* answer = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buffer.get());
  layout.gpt = answer->PartitionStyle == PARTITION_STYLE_GPT;
  layout.count = answer->PartitionCount;
  if (layout.gpt) layout.disk_guid = bytes_of(answer->Gpt.DiskId);
  // Counts entries that came back whole: 490 bytes give (490 - 48) / 144 = 3, the last 10 bytes
  // dropped; the loop also stops at `count`, so no unwritten entry is read.
  const std::size_t whole = (returned - drive_layout_header_size) / drive_layout_entry_size;
  for (std::size_t i = 0; i < layout.count && i < whole; ++i) {
    layout.partitions.push_back(information_of(answer->PartitionEntry[i]));
  }
  return {};
}

// The literal is \\.\PhysicalDrive once unescaped; disk 2 gives \\.\PhysicalDrive2.
std::string physical_drive_path(std::uint32_t disk) { return "\\\\.\\PhysicalDrive" + std::to_string(disk); }

Status windows_directory(std::string& path) {
  wchar_t answer[MAX_PATH];
  const UINT length = ::GetWindowsDirectoryW(answer, MAX_PATH);
  if (length == 0) return {last_error()};
  // When the buffer is too small the call returns the size it needs, terminator included, and
  // writes no path.
  if (length >= MAX_PATH) return {ERROR_BUFFER_OVERFLOW};
  path = text_of(answer);
  return {};
}

Status volume_path_name(const std::string& path, std::string& mount_point) {
  wchar_t answer[MAX_PATH];
  // text_of needs the answer zero-terminated, as the call leaves it on success.
  if (!::GetVolumePathNameW(wide_text(path).c_str(), answer, MAX_PATH)) return {last_error()};
  mount_point = text_of(answer);
  return {};
}

Status volume_name_for_mount_point(const std::string& mount_point, std::string& volume_name) {
  wchar_t answer[MAX_PATH];
  if (!::GetVolumeNameForVolumeMountPointW(wide_text(mount_point).c_str(), answer, MAX_PATH)) return {last_error()};
  volume_name = text_of(answer);
  return {};
}

Status machine_multi_string(const std::string& key, const std::string& value, std::vector<std::string>& strings) {
  strings.clear();
  const std::wstring wide_key = wide_text(key);
  const std::wstring wide_value = wide_text(value);
  for (;;) {
    DWORD bytes = 0;
    // A null data pointer asks only for the value's size in bytes.
    LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, wide_key.c_str(), wide_value.c_str(), RRF_RT_REG_MULTI_SZ,
                                    nullptr, nullptr, &bytes);
    if (status == ERROR_FILE_NOT_FOUND) return {};
    if (status != ERROR_SUCCESS) return {static_cast<int>(status)};
    // One extra wide character over the reported size, as room for a terminator.
    std::wstring answer(bytes / sizeof(wchar_t) + 1, L'\0');
    status = ::RegGetValueW(HKEY_LOCAL_MACHINE, wide_key.c_str(), wide_value.c_str(), RRF_RT_REG_MULTI_SZ, nullptr,
                            answer.data(), &bytes);
    if (status == ERROR_MORE_DATA) continue;  // the value grew between the two calls
    if (status == ERROR_FILE_NOT_FOUND) return {};
    if (status != ERROR_SUCCESS) return {static_cast<int>(status)};
    // Cut to the bytes the second call reported, which include the terminating zeros.
    answer.resize(bytes / sizeof(wchar_t));
    // Strings end with a zero each; the list ends with an empty one.
    for (std::size_t at = 0; at < answer.size() && answer[at] != L'\0';) {
      const std::size_t end = answer.find(L'\0', at);
      // A last string with no zero after it runs to the buffer's end.
      const std::size_t stop = end == std::wstring::npos ? answer.size() : end;
      strings.push_back(narrow_text(std::wstring_view(answer).substr(at, stop - at)));
      at = stop + 1;
    }
    return {};
  }
}

}  // namespace teskar::platform
