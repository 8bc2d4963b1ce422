#pragma once
// A mounted file system without a platform: a freshly formatted pool in a
// temporary folder, its MountContext, and a file-system object whose
// callbacks the tests call directly, as the platform would.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/files/queries.h"
#include "lib/journal/legacy_open.h"
#include "lib/layout/format_pool.h"
#include "lib/layout/legacy_format.h"
#include "lib/layout/pool_open.h"
#include "tests/support/temp_dir.h"
#include "tools/mount/callbacks.h"
#include "tools/mount/mount_context.h"

namespace teskar::mount::testing {

constexpr std::uint64_t kMemberSize = 384ull << 20;

// Everything written to std::cerr while it lives.
class CapturedErrors {
 public:
  CapturedErrors() : previous_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CapturedErrors() { std::cerr.rdbuf(previous_); }
  CapturedErrors(const CapturedErrors&) = delete;
  CapturedErrors& operator=(const CapturedErrors&) = delete;
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* previous_;
};

// The result of an Open or a Create.
struct Opened {
  fsp::NtStatus status = fsp::kStatusUnsuccessful;
  fsp::FileContext context = nullptr;
  fsp::FileInfo info;
};

class CallbackTest : public ::testing::Test {
 protected:
  // Formats a pool of `version` (3, 5 or 6) and mounts it as the mode would.
  void mount(std::uint32_t version) {
    images = {dir / "a.img", dir / "b.img"};
    std::unique_ptr<Pool> pool;
    if (version == 3) {
      format_v3_images(images, kMemberSize);
      pool = open_v3_images(images);
    } else {
      format_pool(version, images, kMemberSize);
      pool = version == 6 ? open_v6_images(images, PoolAccess::ReadWrite) : open_v5_images(images, PoolAccess::ReadWrite);
    }
    context = create_mount_context(std::move(pool), version == 6);
    fs.user_context = context.get();
  }

  Pool& pool() { return *context->pool; }
  const fsp::FileSystemInterface& table() const { return fs.interface(); }

  Opened open(const char16_t* name, std::uint32_t options = 0) {
    Opened o;
    o.status = table().open(fs, name, options, fsp::kFileGenericRead, o.context, o.info);
    return o;
  }
  Opened create(const char16_t* name, std::uint32_t options = 0, std::uint32_t attributes = 0) {
    Opened o;
    o.status = table().create(fs, name, options, fsp::kFileGenericWrite, attributes, nullptr, 0, o.context, o.info);
    return o;
  }
  // Cleanup without flags, then Close, as after the last handle goes.
  void release(fsp::FileContext context) {
    table().cleanup(fs, context, nullptr, 0);
    table().close(fs, context);
  }
  // Creates a file holding `bytes` and closes it.
  void make_file(const char16_t* name, const std::string& bytes) {
    const Opened o = create(name);
    ASSERT_EQ(o.status, fsp::kStatusSuccess);
    std::uint32_t done = 0;
    fsp::FileInfo info;
    ASSERT_EQ(table().write(fs, o.context, as_bytes(bytes), 0, false, false, done, info), fsp::kStatusSuccess);
    release(o.context);
  }
  void make_directory(const char16_t* name) {
    const Opened o = create(name, fsp::kFileDirectoryFile);
    ASSERT_EQ(o.status, fsp::kStatusSuccess);
    release(o.context);
  }
  std::string read_all(fsp::FileContext context, std::size_t length = 4096) {
    std::vector<std::uint8_t> buffer(length);
    std::uint32_t done = 0;
    const fsp::NtStatus status = table().read(fs, context, buffer, 0, done);
    if (status == fsp::kStatusEndOfFile) return std::string();
    EXPECT_EQ(status, fsp::kStatusSuccess);
    return std::string(buffer.begin(), buffer.begin() + done);
  }
  std::vector<std::string> all_paths() {
    std::vector<std::string> paths;
    for (const FileInfo& info : list_files(pool())) paths.push_back(info.path);
    return paths;
  }

  static std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

  teskar::testing::TempDir dir;
  std::vector<std::filesystem::path> images;
  std::unique_ptr<MountContext> context;
  fsp::FileSystem fs{mount_callbacks()};
};

}  // namespace teskar::mount::testing
