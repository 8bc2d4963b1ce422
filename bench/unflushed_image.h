#pragma once
// A member image whose flushes are skipped: benchmarks build their large
// pools through it, where durability of the setup does not matter.

#include <filesystem>

#include "lib/core/disk_image.h"
#include "lib/core/member_device.h"

class UnflushedImage final : public teskar::MemberDevice {
 public:
  explicit UnflushedImage(const std::filesystem::path& path) : image_(path, teskar::ImageMode::ReadWrite) {}
  std::uint64_t size() override { return image_.size(); }
  std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
    return image_.read(offset, buffer, length);
  }
  std::uint64_t write(std::uint64_t offset, const void* buffer, std::uint64_t length) override {
    return image_.write(offset, buffer, length);
  }
  void flush() override {}

 private:
  teskar::DiskImage image_;
};
