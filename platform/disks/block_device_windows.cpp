/*
 * Windows side of BlockDevice and AlignedBuffer. Volumes are opened by path with CreateFileW, and
 * the HANDLE is kept in the int descriptor slot through handle_slot and slot_handle. Each transfer
 * is a single ReadFile or WriteFile at an offset carried in an OVERLAPPED. The exclusive claim is
 * a volume lock tied to that same handle, so closing the handle ends both.
 */
#include "platform/disks/block_device.h"

#include <windows.h>
#include <winioctl.h>

#include "platform/base/windows_text_windows.h"

namespace teskar::platform {
namespace {

// Volumes are named by their GUID paths, not by device numbers: the number
// a caller expects is not checked here.
Status open_volume(const std::filesystem::path& path, DWORD access, DWORD flags, int& slot) {
  // Others may read and write too, so opening never conflicts with other users; exclusivity comes
  // only from lock_exclusive.
  const HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {last_error()};
  slot = handle_slot(handle);
  return {};
}

OVERLAPPED at_offset(std::uint64_t offset) {
  // Splits the 64-bit offset into two 32-bit halves; 0x100000200 gives Offset 0x200 and OffsetHigh
  // 1.
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

}  // namespace

// Windows has no device-number nodes, so every path gives nothing.
std::optional<DeviceNumber> block_device_of_node(const std::filesystem::path&) { return std::nullopt; }

void BlockDevice::close() {
  if (descriptor_ >= 0) ::CloseHandle(slot_handle(descriptor_));  // also ends the volume lock
  descriptor_ = -1;
  // The lock shares the I/O handle, so it is cleared here without a second CloseHandle.
  lock_descriptor_ = -1;
}

Status BlockDevice::open_unbuffered(const std::filesystem::path& path, DeviceNumber, BlockDevice& device) {
  device.close();
  return open_volume(path, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_NO_BUFFERING, device.descriptor_);
}

Status BlockDevice::open_read_only(const std::filesystem::path& path, DeviceNumber, BlockDevice& device) {
  device.close();
  return open_volume(path, GENERIC_READ, FILE_FLAG_NO_BUFFERING, device.descriptor_);
}

Status BlockDevice::open_for_inspection(const std::filesystem::path& path, BlockDevice& device) {
  device.close();
  // No FILE_FLAG_NO_BUFFERING, since no data ever moves through this handle.
  return open_volume(path, 0, 0, device.descriptor_);
}

Status BlockDevice::lock_exclusive(const std::filesystem::path&) {
  DWORD returned = 0;
  if (!::DeviceIoControl(slot_handle(descriptor_), FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    return {last_error()};
  }
  lock_descriptor_ = descriptor_;  // the lock lives as long as the handle
  return {};
}

Transfer BlockDevice::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  OVERLAPPED where = at_offset(offset);
  DWORD moved = 0;
  // One ReadFile with no loop: a short read returns the bytes moved with error 0, and a failure
  // still reports any bytes moved.
  if (!::ReadFile(slot_handle(descriptor_), buffer.data(), static_cast<DWORD>(buffer.size()), &moved, &where)) {
    return {moved, last_error()};
  }
  return {moved, 0};
}

Transfer BlockDevice::write_at(std::uint64_t offset, std::span<const std::uint8_t> buffer) {
  OVERLAPPED where = at_offset(offset);
  DWORD moved = 0;
  if (!::WriteFile(slot_handle(descriptor_), buffer.data(), static_cast<DWORD>(buffer.size()), &moved, &where)) {
    return {moved, last_error()};
  }
  // A write that moves fewer bytes than asked without an error is reported as ERROR_WRITE_FAULT,
  // so a caller cannot take it for success.
  return {moved, moved == buffer.size() ? 0 : static_cast<int>(ERROR_WRITE_FAULT)};
}

Status BlockDevice::flush() {
  if (!::FlushFileBuffers(slot_handle(descriptor_))) return {last_error()};
  return {};
}

Status BlockDevice::length(std::uint64_t& bytes) const {
  GET_LENGTH_INFORMATION info{};
  DWORD returned = 0;
  if (!::DeviceIoControl(slot_handle(descriptor_), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info,
                         &returned, nullptr)) {
    return {last_error()};
  }
  bytes = static_cast<std::uint64_t>(info.Length.QuadPart);
  return {};
}

Status BlockDevice::sector_sizes(std::uint32_t& logical, std::uint32_t& physical) const {
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageAccessAlignmentProperty;
  query.QueryType = PropertyStandardQuery;
  STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR alignment{};
  DWORD returned = 0;
  if (!::DeviceIoControl(slot_handle(descriptor_), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &alignment,
                         sizeof alignment, &returned, nullptr)) {
    return {last_error()};
  }
  // Both sizes come from the storage access-alignment property, not from the disk geometry.
  logical = alignment.BytesPerLogicalSector;
  physical = alignment.BytesPerPhysicalSector;
  return {};
}

void AlignedBuffer::release() {
  // MEM_RELEASE requires size 0 and the base address that VirtualAlloc returned.
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = 0;
}

Status AlignedBuffer::allocate(std::size_t size, AlignedBuffer& buffer) {
  // VirtualAlloc gives whole pages, aligned far beyond any sector size.
  void* memory = ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (memory == nullptr) return {last_error()};
  buffer = AlignedBuffer{};
  buffer.data_ = static_cast<std::uint8_t*>(memory);
  buffer.size_ = size;
  return {};
}

}  // namespace teskar::platform
