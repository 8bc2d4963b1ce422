/*
 * Linux side of BlockDevice and AlignedBuffer. Every open goes through open_checked, which checks
 * the opened descriptor's type and device number, so a node that names another device is refused.
 * After lock_exclusive the device holds a second descriptor that carries the O_EXCL claim and the
 * flock, and close drops both. Transfers loop over pread and pwrite until the span is done, the
 * device ends or a real error occurs.
 */
#include "platform/disks/block_device.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace teskar::platform {
namespace {

constexpr std::size_t page_alignment = 4096;

// Retries while a signal interrupts the open, and adds O_CLOEXEC so the descriptor does not pass
// into programs this process starts.
int retry_open(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

DeviceNumber number_of(dev_t device) { return {::major(device), ::minor(device)}; }

// Opens `path` with `flags` and proves it is the block device `expected`.
int open_checked(const std::filesystem::path& path, int flags, DeviceNumber expected, int& error) {
  const int fd = retry_open(path.c_str(), flags);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat st {};
  // The tests run on the descriptor, not the path, so they apply to what was actually opened. The
  // first failing test sets the error; a regular file, for example, gives ENOTBLK before its
  // device number is looked at.
  error = ::fstat(fd, &st) != 0 ? errno : !S_ISBLK(st.st_mode) ? ENOTBLK : number_of(st.st_rdev) != expected ? ENXIO : 0;
  if (error == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

std::optional<DeviceNumber> block_device_of_node(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return number_of(st.st_rdev);
}

void BlockDevice::close() {
  if (lock_descriptor_ >= 0) ::close(lock_descriptor_);  // ends the claim and the flock
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = lock_descriptor_ = -1;
}

Status BlockDevice::open_unbuffered(const std::filesystem::path& path, DeviceNumber expected, BlockDevice& device) {
  device.close();
  int error = 0;
  device.descriptor_ = open_checked(path, O_RDWR | O_DIRECT, expected, error);
  return {error};
}

Status BlockDevice::open_read_only(const std::filesystem::path& path, DeviceNumber expected, BlockDevice& device) {
  device.close();
  int error = 0;
  device.descriptor_ = open_checked(path, O_RDONLY | O_DIRECT, expected, error);
  return {error};
}

Status BlockDevice::lock_exclusive(const std::filesystem::path& path) {
  struct stat mine {};
  if (::fstat(descriptor_, &mine) != 0) return {errno};
  int error = 0;
  // The expected number comes from the descriptor already open, so `path` must still name that
  // same device or the claim fails with ENXIO. This second descriptor only holds the claim.
  const int fd = open_checked(path, O_RDWR | O_EXCL, number_of(mine.st_rdev), error);
  if (fd < 0) return {error};
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. The descriptor is
  // closed on failure, so no half claim remains.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    ::close(fd);
    return {error};
  }
  lock_descriptor_ = fd;
  return {};
}

Transfer BlockDevice::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  Transfer t;
  // A pread may move fewer bytes than asked, so the loop resumes at offset + done. A 4096-byte
  // read with 2048 bytes left on the device returns done 2048 and error 0.
  while (t.done < buffer.size()) {
    const ssize_t n = ::pread(descriptor_, buffer.data() + t.done, buffer.size() - t.done,
                              static_cast<off_t>(offset + t.done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      t.error = errno;
      return t;
    }
    if (n == 0) return t;
    t.done += static_cast<std::uint64_t>(n);
  }
  return t;
}

Transfer BlockDevice::write_at(std::uint64_t offset, std::span<const std::uint8_t> buffer) {
  Transfer t;
  while (t.done < buffer.size()) {
    const ssize_t n = ::pwrite(descriptor_, buffer.data() + t.done, buffer.size() - t.done,
                               static_cast<off_t>(offset + t.done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      t.error = errno;
      return t;
    }
    if (n == 0) return t;  // the end of the device: the caller sees a short write
    t.done += static_cast<std::uint64_t>(n);
  }
  return t;
}

Status BlockDevice::flush() { return {::fdatasync(descriptor_) == 0 ? 0 : errno}; }

Status BlockDevice::length(std::uint64_t& bytes) const {
  std::uint64_t value = 0;
  if (::ioctl(descriptor_, BLKGETSIZE64, &value) != 0) return {errno};
  bytes = value;
  return {};
}

Status BlockDevice::sector_sizes(std::uint32_t& logical, std::uint32_t& physical) const {
  int logical_size = 0;
  unsigned int physical_size = 0;
  // BLKSSZGET fills an int and BLKPBSZGET an unsigned int, so each gets a variable of its own type
  // before the copy out.
  if (::ioctl(descriptor_, BLKSSZGET, &logical_size) != 0) return {errno};
  if (::ioctl(descriptor_, BLKPBSZGET, &physical_size) != 0) return {errno};
  if (logical_size <= 0) return {EIO};
  logical = static_cast<std::uint32_t>(logical_size);
  physical = physical_size;
  return {};
}

void AlignedBuffer::release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

Status AlignedBuffer::allocate(std::size_t size, AlignedBuffer& buffer) {
  void* memory = nullptr;
  if (const int error = ::posix_memalign(&memory, page_alignment, size); error != 0) return {error};
  // `buffer` is replaced only after the allocation succeeded, so a failure leaves its old memory
  // in place; the move from an empty object frees that old memory.
  buffer = AlignedBuffer{};
  buffer.data_ = static_cast<std::uint8_t*>(memory);
  buffer.size_ = size;
  return {};
}

}  // namespace teskar::platform
