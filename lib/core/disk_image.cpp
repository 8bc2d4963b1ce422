#include "lib/core/disk_image.h"

#include "lib/core/error.h"
#include "platform/system_error.h"

namespace teskar {
namespace {

struct ModeOpen {
  platform::OpenMode open_mode;
  const char* failure;
};

ModeOpen mode_open(ImageMode mode) {
  switch (mode) {
    case ImageMode::CreateNew:
      return {platform::OpenMode::CreateNewExclusive, "cannot create new member image: "};
    case ImageMode::ExclusiveReadOnly:
      return {platform::OpenMode::ExclusiveReadOnly, "cannot open member image exclusively for scrub: "};
    case ImageMode::ReadWrite:
      break;
  }
  return {platform::OpenMode::SharedReadWrite, "cannot open member image: "};
}

}  // namespace

DiskImage::DiskImage(std::filesystem::path path, ImageMode mode)
    : path_(std::move(path)), read_only_(mode == ImageMode::ExclusiveReadOnly) {
  const ModeOpen how = mode_open(mode);
  if (!platform::File::open(path_, how.open_mode, file_).ok()) {
    throw Error(ErrorCode::IoFailure, how.failure + path_.string());
  }
  if (mode == ImageMode::CreateNew) {
    // The new name must survive a crash as well as the data written to it.
    created_ = true;
    if (!platform::flush_directory(std::filesystem::absolute(path_).parent_path()).ok()) {
      throw Error(ErrorCode::IoFailure, "member image durable flush failed");
    }
  }
}

std::uint64_t DiskImage::size() { return std::filesystem::file_size(path_); }

std::uint64_t DiskImage::read(std::uint64_t offset, void* buffer, std::uint64_t length) {
  const auto t = file_.read_at(offset, {static_cast<std::uint8_t*>(buffer), length});
  if (t.error != 0 || t.done != length) throw Error(ErrorCode::IoFailure, "member image read failed");
  return length;
}

std::uint64_t DiskImage::write(std::uint64_t offset, const void* buffer, std::uint64_t length) {
  if (read_only_) throw Error(ErrorCode::PoolReadOnly, "member image is read-only");
  const auto t = file_.write_at(offset, {static_cast<const std::uint8_t*>(buffer), length});
  if (t.error == 0 && t.done == length) return length;
  // A full file system under the member is not a fault of the pool: the
  // program learns that space ran out, the log which member and why.
  const ErrorCode code = platform::is_out_of_space(t.error) ? ErrorCode::NoDataSpace : ErrorCode::IoFailure;
  std::string message = "member image write failed: " + path_.string();
  if (t.error != 0) message += platform::system_error_suffix(t.error);
  throw Error(code, message);
}

void DiskImage::flush() {
  if (read_only_) return;
  if (!file_.flush(created_).ok()) throw Error(ErrorCode::IoFailure, "member image durable flush failed");
}

void DiskImage::resize(std::uint64_t length) {
  if (read_only_) throw Error(ErrorCode::PoolReadOnly, "member image is read-only");
  if (!file_.resize(length).ok()) throw Error(ErrorCode::IoFailure, "cannot size member image");
}

}  // namespace teskar
