#pragma once
// The images a format run creates, removed again when the run fails.
//
// A failed format must leave nothing behind: a half-made image would make the
// retry fail with "requires new image paths". Only files this run created are
// ever removed; a path that existed before is never touched, because creating
// it fails first.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "lib/core/disk_image.h"

namespace teskar {

class CreatedImages {
 public:
  CreatedImages() = default;
  CreatedImages(const CreatedImages&) = delete;
  CreatedImages& operator=(const CreatedImages&) = delete;
  // Removes every image created through this object unless keep() was called.
  // Declare it before the devices it creates, so that they are closed first.
  ~CreatedImages();

  // Creates `path` as a new image of `size` bytes (sparse, reading as zeros)
  // and remembers it. Throws what DiskImage's create-new mode and resize throw.
  std::unique_ptr<DiskImage> create(const std::filesystem::path& path, std::uint64_t size);

  // The format succeeded: the images stay.
  void keep() { created_.clear(); }

 private:
  std::vector<std::filesystem::path> created_;
};

}  // namespace teskar
