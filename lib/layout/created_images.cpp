#include "lib/layout/created_images.h"

#include "platform/files/file.h"

namespace teskar {

CreatedImages::~CreatedImages() {
  // Runs while the format's own error propagates; that error is the one the
  // caller must see, so a removal that fails as well is left as it is.
  for (const auto& path : created_) (void)platform::remove_file(path);
}

std::unique_ptr<DiskImage> CreatedImages::create(const std::filesystem::path& path, std::uint64_t size) {
  auto image = std::make_unique<DiskImage>(path, ImageMode::CreateNew);
  created_.push_back(path);
  image->resize(size);
  return image;
}

}  // namespace teskar
