#pragma once
// A file opened with one of the sharing modes the tools rely on, read and
// written only at explicit offsets. The interface names no operating-system
// type; failures come back as the system's error number, never as an
// exception, so callers choose their own messages.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "platform/base/status.h"

namespace teskar::platform {

// How a file is opened and who else may open it at the same time. The lock is
// taken without waiting: a file another process holds fails the open at once.
enum class OpenMode {
  CreateNewExclusive,  // new file, owner-only permissions; nobody else may open it
  ExclusiveReadOnly,   // existing file, read only; no other opener allowed
  ExclusiveReadWrite,  // existing file, read and write; no other opener allowed
  UnlockedReadOnly,    // existing file, read only; takes no lock at all
};

// The result of a read or write: how many bytes moved before `error` stopped
// it (0 when everything moved). A read that meets the end of the file stops
// early with error 0.
struct [[nodiscard]] Transfer {
  std::uint64_t done = 0;
  int error = 0;
};

class File {
 public:
  File() = default;
  File(File&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  // Opens the regular file `path` in `mode`, without ever blocking. On failure
  // the returned status carries the error number (EWOULDBLOCK when another
  // opener holds a conflicting lock, kNotRegularFile when `path` is not a
  // regular file, which is refused before it is read) and `file` is left
  // closed. Locks belong to the open file, so a second open of the same file
  // in the same process conflicts as another process's would.
  static Status open(const std::filesystem::path& path, OpenMode mode, File& file);

  bool is_open() const { return descriptor_ >= 0; }

  Transfer read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  Transfer write_at(std::uint64_t offset, std::span<const std::uint8_t> buffer);

  // Makes completed writes durable. `full` also flushes the file's own
  // metadata; use it for files that were just created.
  Status flush(bool full = false);
  Status resize(std::uint64_t length);
  Status size(std::uint64_t& length) const;

  void close();

 private:
  explicit File(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

// Makes a folder's entries durable (after a create or rename in it).
Status flush_directory(const std::filesystem::path& folder);

// Renames `from` to `to`, failing with EEXIST when `to` exists, then makes
// the rename durable by flushing the folder of `to`.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file.
Status remove_file(const std::filesystem::path& path);

}  // namespace teskar::platform
