#pragma once
// The device of a member that is not there: what a degraded open puts in the
// slot of a member it could not open, so that every layer above still finds
// one member per index with its recorded size.

#include <cstdint>
#include <string>
#include <utility>

#include "lib/core/error.h"
#include "lib/core/member_device.h"

namespace teskar {

class MissingDevice final : public MemberDevice {
 public:
  // `size` is the member size the manifest records; `name` what the member is
  // known by (the path the user gave for it, or its identity).
  MissingDevice(std::uint64_t size, std::string name) : size_(size), name_(std::move(name)) {}

  std::uint64_t size() override { return size_; }

  // Throws Error(IoFailure, "member is missing: " + name): the bytes are gone.
  std::uint64_t read(std::uint64_t, void*, std::uint64_t) override { fail(); }

  // Throws Error(PoolReadOnly, "member is missing: " + name).
  std::uint64_t write(std::uint64_t, const void*, std::uint64_t) override {
    throw Error(ErrorCode::PoolReadOnly, "member is missing: " + name_);
  }

  // Nothing was ever written, so there is nothing to make durable.
  void flush() override {}

  std::string name() const override { return name_; }

 private:
  [[noreturn]] void fail() const { throw Error(ErrorCode::IoFailure, "member is missing: " + name_); }

  std::uint64_t size_;
  std::string name_;
};

}  // namespace teskar
