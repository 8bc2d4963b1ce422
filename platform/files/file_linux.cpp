/*
 * Implements File on Linux with plain descriptors. Each open mode becomes open flags plus an
 * optional flock. The open runs without blocking, checks that the target is a regular file, and
 * only then takes the lock. Reads and writes loop over pread and pwrite at explicit offsets until
 * the whole buffer has moved. Errors come back as errno values in Status or Transfer, and
 * interrupted calls are retried.
 */
#include "platform/files/file.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace teskar::platform {
namespace {

struct ModeFlags {
  int open_flags;
  int lock;  // 0: no lock
};

ModeFlags flags_for(OpenMode mode) {
  switch (mode) {
    case OpenMode::CreateNewExclusive:
      // With O_EXCL, an existing path fails with EEXIST and is never truncated.
      return {O_RDWR | O_CREAT | O_EXCL, LOCK_EX};
    case OpenMode::ExclusiveReadOnly:
      return {O_RDONLY, LOCK_EX};
    case OpenMode::ExclusiveReadWrite:
      return {O_RDWR, LOCK_EX};
    case OpenMode::UnlockedReadOnly:
      return {O_RDONLY, 0};
  }
  // Reached only for a value outside the enumeration; it falls back to an unlocked read.
  return {O_RDONLY, 0};
}

int retry_open(const char* path, int flags) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor, and so its lock, out of programs this process later runs.
    // The 0600 permissions apply only when O_CREAT creates the file.
    fd = ::open(path, flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens `path` as a regular file only. The open does not block (a FIFO
// without a writer would wait forever), and anything that is not a regular
// file (a FIFO, a folder, a device) is refused before a byte of it is read.
// Returns the descriptor in blocking mode, or -1 with errno set.
int open_regular_file(const char* path, int flags) {
  const int fd = retry_open(path, flags | O_NONBLOCK);
  if (fd < 0) {
    // A folder opened for writing fails here, while a folder opened read only is caught by the
    // type check below. Both report the same error.
    if (errno == EISDIR) errno = kNotRegularFile;  // a folder refused for writing
    return -1;
  }
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = kNotRegularFile;
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    error = errno;
  }
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

void File::close() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);  // releases the lock with the descriptor
    descriptor_ = -1;
  }
}

Status File::open(const std::filesystem::path& path, OpenMode mode, File& file) {
  // Closing first leaves `file` closed on every failure. It also drops any lock `file` held, so
  // reopening the same path into it does not conflict with itself.
  file.close();
  const ModeFlags flags = flags_for(mode);
  const int fd = open_regular_file(path.c_str(), flags.open_flags);
  if (fd < 0) return {errno};
  // LOCK_NB turns a held lock into an immediate EWOULDBLOCK. Non-regular files were refused before
  // this, so they are never locked.
  if (flags.lock != 0 && ::flock(fd, flags.lock | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return {error};
  }
  file = File(fd);
  return {};
}

Transfer File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  Transfer t;
  // A single pread may move fewer bytes than asked, so the loop continues from `done`. A result of
  // 0 means the end of the file.
  while (t.done < buffer.size()) {
    const ssize_t n = ::pread(descriptor_, buffer.data() + t.done, buffer.size() - t.done,
                              static_cast<off_t>(offset + t.done));
    if (n < 0) {
      if (errno == EINTR) continue;
      t.error = errno;
      return t;
    }
    if (n == 0) return t;  // end of file
    t.done += static_cast<std::uint64_t>(n);
  }
  return t;
}

Transfer File::write_at(std::uint64_t offset, std::span<const std::uint8_t> buffer) {
  Transfer t;
  while (t.done < buffer.size()) {
    const ssize_t n = ::pwrite(descriptor_, buffer.data() + t.done, buffer.size() - t.done,
                               static_cast<off_t>(offset + t.done));
    if (n < 0) {
      if (errno == EINTR) continue;
      t.error = errno;
      return t;
    }
    // A zero-byte write would otherwise loop forever, so it is reported as EIO.
    if (n == 0) {
      t.error = EIO;
      return t;
    }
    t.done += static_cast<std::uint64_t>(n);
  }
  return t;
}

Status File::flush(bool full) {
  // fdatasync leaves out metadata that is not needed to read the data back, such as times.
  const int rc = full ? ::fsync(descriptor_) : ::fdatasync(descriptor_);
  return {rc == 0 ? 0 : errno};
}

Status File::resize(std::uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(descriptor_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return {rc == 0 ? 0 : errno};
}

Status File::size(std::uint64_t& length) const {
  struct stat st {};
  if (::fstat(descriptor_, &st) != 0) return {errno};
  length = static_cast<std::uint64_t>(st.st_size);
  return {};
}

Status flush_directory(const std::filesystem::path& folder) {
  // The parent of a bare name is empty, which means the current folder.
  const std::filesystem::path target = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = retry_open(target.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return {errno};
  const int rc = ::fsync(fd);
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return {error};
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the existence check and the rename one step, failing with EEXIST.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return {errno};
  }
  return flush_directory(to.parent_path());
}

Status remove_file(const std::filesystem::path& path) {
  return {::unlink(path.c_str()) == 0 ? 0 : errno};
}

}  // namespace teskar::platform
