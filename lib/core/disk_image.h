#pragma once
// A member device over an ordinary image file.

#include <filesystem>

#include "lib/core/member_device.h"
#include "platform/files/file.h"

namespace teskar {

enum class ImageMode {
  CreateNew,          // formatting: a new file nobody else may open
  ExclusiveReadOnly,  // scrub: read only, and nobody else may open it meanwhile
  ReadWrite,          // mount and library opens: read-write, and nobody else may open it meanwhile
};

class DiskImage final : public MemberDevice {
 public:
  // Opens `path` in `mode`; only a regular file is accepted, and the open
  // never blocks. Throws Error(IoFailure) with "cannot create new member
  // image: ", "cannot open member image exclusively for scrub: " or "cannot
  // open member image: " followed by the path and the reason (" (system error
  // 11: the file is in use by another process)" while another opener holds
  // it, " (not a regular file)" for a FIFO, folder or device).
  DiskImage(std::filesystem::path path, ImageMode mode);

  std::uint64_t size() override;
  std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override;
  std::uint64_t write(std::uint64_t offset, const void* buffer, std::uint64_t length) override;
  // A no-op in the exclusive read-only mode.
  void flush() override;

  // Sets the image's length; growing reads as zeros and allocates nothing.
  // Throws Error(PoolReadOnly) in the read-only mode, Error(IoFailure)
  // "cannot size member image: " with the path and system error otherwise.
  // Read, write and flush failures likewise name the path and the cause after
  // the fixed text ("member image read failed: <path> (...)").
  void resize(std::uint64_t length);

  std::string name() const override { return path_.string(); }
  // Positioned reads of the file, which share no state.
  bool reads_concurrently() const override { return true; }

  const std::filesystem::path& path() const { return path_; }
  bool read_only() const { return read_only_; }

 private:
  std::filesystem::path path_;
  platform::File file_;
  bool read_only_ = false;
  bool created_ = false;  // flushes also make the new file's own metadata durable
};

}  // namespace teskar
