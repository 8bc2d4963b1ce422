/*
 * Implements a member device over an image file through the platform file layer, turning each
 * failed status or short transfer into an Error that names the path. The open mode governs the
 * image afterwards: the exclusive read-only mode refuses writes and resizes and makes flush do
 * nothing. A newly created image also flushes its folder entry and its own metadata.
 */
#include "lib/core/disk_image.h"

#include <cerrno>
#include <string>

#include "lib/core/error.h"
#include "platform/base/path_text.h"

namespace teskar {
namespace {

// Pairs the platform open mode with the message prefix used if that open fails.
struct ModeOpen {
  platform::OpenMode open_mode;
  const char* failure;
};

// ReadWrite leaves the switch and shares the fallback return below with any value not listed.
ModeOpen mode_open(ImageMode mode) {
  switch (mode) {
    case ImageMode::CreateNew:
      return {platform::OpenMode::CreateNewExclusive, "cannot create new member image: "};
    case ImageMode::ExclusiveReadOnly:
      return {platform::OpenMode::ExclusiveReadOnly, "cannot open member image exclusively for scrub: "};
    case ImageMode::ReadWrite:
      break;
  }
  // Read-write opens are exclusive: a second mount of a mounted pool, or a
  // checker beside a mount, must fail instead of writing beside the first.
  return {platform::OpenMode::ExclusiveReadWrite, "cannot open member image: "};
}

}  // namespace

DiskImage::DiskImage(std::filesystem::path path, ImageMode mode)
    : path_(std::move(path)), read_only_(mode == ImageMode::ExclusiveReadOnly) {
  // The mode decides both the kind of open and the wording of its failure message.
  const ModeOpen how = mode_open(mode);
  const platform::Status opened = platform::File::open(path_, how.open_mode, file_);
  if (!opened.ok()) throw_system_failure(how.failure + platform::utf8_of(path_), opened.error);
  if (mode == ImageMode::CreateNew) {
    // The new name must survive a crash as well as the data written to it.
    created_ = true;
    // absolute() gives a bare name such as "a.img" a parent folder, the current one, which
    // parent_path() alone would return empty.
    const platform::Status flushed = platform::flush_directory(std::filesystem::absolute(path_).parent_path());
    if (!flushed.ok()) throw_system_failure("member image durable flush failed: " + platform::utf8_of(path_), flushed.error);
  }
}

std::uint64_t DiskImage::size() {
  // The open descriptor, not the path: the name may have been replaced since.
  std::uint64_t length = 0;
  const platform::Status sized = file_.size(length);
  if (!sized.ok()) throw_system_failure("cannot query member image size: " + platform::utf8_of(path_), sized.error);
  return length;
}

std::uint64_t DiskImage::read(std::uint64_t offset, void* buffer, std::uint64_t length) {
  const auto t = file_.read_at(offset, {static_cast<std::uint8_t*>(buffer), length});
  if (t.error != 0) throw_system_failure("member image read failed: " + platform::utf8_of(path_), t.error);
  // A read that ends early has run past the image's end. Reading 16 bytes at 8190 of an 8192-byte
  // image gets 2, so the message names byte 8192.
  if (t.done != length) {
    throw Error(ErrorCode::IoFailure, "member image read failed: " + platform::utf8_of(path_) + " (the image ends at byte " +
                                          std::to_string(offset + t.done) + ")");
  }
  return length;
}

std::uint64_t DiskImage::write(std::uint64_t offset, const void* buffer, std::uint64_t length) {
  if (read_only_) throw Error(ErrorCode::PoolReadOnly, "member image is read-only");
  const auto t = file_.write_at(offset, {static_cast<const std::uint8_t*>(buffer), length});
  // A short write with no system error is still reported, as EIO.
  if (t.error != 0 || t.done != length) {
    throw_system_failure("member image write failed: " + platform::utf8_of(path_), t.error != 0 ? t.error : EIO);
  }
  return length;
}

void DiskImage::flush() {
  if (read_only_) return;
  // For a created image, `created_` asks the flush to make the file's own metadata durable too.
  const platform::Status flushed = file_.flush(created_);
  if (!flushed.ok()) throw_system_failure("member image durable flush failed: " + platform::utf8_of(path_), flushed.error);
}

void DiskImage::resize(std::uint64_t length) {
  // A read-only image refuses resizing before any system call is made.
  if (read_only_) throw Error(ErrorCode::PoolReadOnly, "member image is read-only");
  const platform::Status sized = file_.resize(length);
  if (!sized.ok()) throw_system_failure("cannot size member image: " + platform::utf8_of(path_), sized.error);
}

}  // namespace teskar
