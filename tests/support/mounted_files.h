#pragma once
// Files of a mounted pool looked at as programs look at them: through a
// handle of their own, and the free space the file system reports.

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace teskar::testing {

// What one read of up to `size` bytes at offset 0 of handle `fd` returns.
inline std::string read_from_start(int fd, std::size_t size) {
  std::string text(size, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// The blocks free on the file system of `path` (0 when it cannot tell).
inline std::uint64_t free_blocks(const std::filesystem::path& path) {
  struct statvfs st {};
  return ::statvfs(path.c_str(), &st) == 0 ? st.f_bfree : 0;
}

}  // namespace teskar::testing
