#pragma once
// A member device over an image file that takes no lock, for tests that read
// or change a member behind the back of a pool that holds it open (which
// keeps every locking opener out).

#include <filesystem>
#include <string>

#include "lib/core/member_device.h"
#include "tests/support/pool_bytes.h"

namespace teskar::testing {

class UnlockedImage final : public MemberDevice {
 public:
  explicit UnlockedImage(std::filesystem::path path) : path_(std::move(path)) {}

  std::uint64_t size() override { return std::filesystem::file_size(path_); }
  std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
    const Bytes bytes = read_bytes(path_, offset, length);
    std::copy(bytes.begin(), bytes.end(), static_cast<std::uint8_t*>(buffer));
    return length;
  }
  std::uint64_t write(std::uint64_t offset, const void* buffer, std::uint64_t length) override {
    write_bytes(path_, offset, ConstByteSpan(static_cast<const std::uint8_t*>(buffer), length));
    return length;
  }
  void flush() override {}  // tests do not cut power
  std::string name() const override { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace teskar::testing
