#pragma once
// Reading and changing the bytes of member images and sidecar files behind
// the library's back, for tests that damage on-disk structures on purpose.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/core/checksum.h"
#include "lib/core/coding.h"

namespace teskar::testing {

inline Bytes read_bytes(const std::filesystem::path& path, std::uint64_t offset, std::size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  Bytes bytes(length);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  EXPECT_EQ(static_cast<std::size_t>(in.gcount()), length) << path;
  return bytes;
}

inline Bytes read_whole(const std::filesystem::path& path) {
  return read_bytes(path, 0, static_cast<std::size_t>(std::filesystem::file_size(path)));
}

// Overwrites bytes in place; the file keeps its length unless written past.
inline void write_bytes(const std::filesystem::path& path, std::uint64_t offset, ConstByteSpan bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(out.is_open()) << path;
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Replaces the whole file with `bytes`.
inline void write_whole(const std::filesystem::path& path, ConstByteSpan bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

using Change = std::function<void(Bytes&)>;

// Applies `change` to the `length` bytes at `offset`.
inline void change_bytes(const std::filesystem::path& path, std::uint64_t offset, std::size_t length,
                         const Change& change) {
  Bytes bytes = read_bytes(path, offset, length);
  change(bytes);
  write_bytes(path, offset, bytes);
}

// Flips one bit of the byte at `offset`: damage that a checksum catches.
inline void flip_byte(const std::filesystem::path& path, std::uint64_t offset) {
  change_bytes(path, offset, 1, [](Bytes& b) { b[0] ^= 0x40; });
}

// Checksum fixers: recompute a structure's own checksum after a change, so
// that a test reaches the check behind the checksum.
inline void fix_header_checksum(Bytes& copy) {
  store_u32(copy, 56, 0);
  store_u32(copy, 56, fnv1a32(copy));
}
inline void fix_record_checksum(ByteSpan block) {
  store_u32(block, 16, 0);
  store_u32(block, 16, fnv1a32(block));
}
inline void fix_checkpoint_header_checksum(Bytes& block) {
  store_u64(block, 48, 0);
  store_u64(block, 48, fnv1a64(block));
}
inline void fix_sidecar_checksum(Bytes& image) {
  store_u64(image, 72, 0);
  store_u64(image, 72, fnv1a64(image));
}

// Saved byte ranges of some files, put back with restore(). Files that did
// not exist at save time are removed again.
class Snapshot {
 public:
  struct Range {
    std::filesystem::path path;
    std::uint64_t offset;
    std::size_t length;  // 0: the whole file
  };

  explicit Snapshot(std::vector<Range> ranges) : ranges_(std::move(ranges)) {
    for (const Range& r : ranges_) {
      saved_.push_back(r.length == 0 ? read_whole(r.path) : read_bytes(r.path, r.offset, r.length));
    }
  }

  // The current bytes of the saved ranges, to compare two moments.
  std::vector<Bytes> current() const {
    std::vector<Bytes> now;
    for (const Range& r : ranges_) {
      if (!std::filesystem::exists(r.path)) {
        now.emplace_back();
      } else {
        now.push_back(r.length == 0 ? read_whole(r.path) : read_bytes(r.path, r.offset, r.length));
      }
    }
    return now;
  }

  void restore() const {
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
      if (ranges_[i].length == 0) {
        write_whole(ranges_[i].path, saved_[i]);
      } else {
        write_bytes(ranges_[i].path, ranges_[i].offset, saved_[i]);
      }
    }
  }

 private:
  std::vector<Range> ranges_;
  std::vector<Bytes> saved_;
};

// Copies the file `from` to the new file `to` reading and writing only its
// data regions, so that a copy of a mostly empty member image stays sparse
// and costs little.
inline void copy_sparse(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  };
  const Descriptor in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  const Descriptor out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  ASSERT_GE(in.fd, 0) << from;
  ASSERT_GE(out.fd, 0) << to;
  const off_t size = ::lseek(in.fd, 0, SEEK_END);
  ASSERT_EQ(::ftruncate(out.fd, size), 0) << to;
  Bytes buffer(1 << 20);
  for (off_t data = ::lseek(in.fd, 0, SEEK_DATA); data >= 0 && data < size; data = ::lseek(in.fd, data, SEEK_DATA)) {
    const off_t hole = ::lseek(in.fd, data, SEEK_HOLE);
    while (data < hole) {
      const auto length = static_cast<std::size_t>(std::min<off_t>(hole - data, static_cast<off_t>(buffer.size())));
      ASSERT_EQ(::pread(in.fd, buffer.data(), length, data), static_cast<ssize_t>(length)) << from;
      ASSERT_EQ(::pwrite(out.fd, buffer.data(), length, data), static_cast<ssize_t>(length)) << to;
      data += static_cast<off_t>(length);
    }
  }
}

// What changes when anything is written to the file `path`: its length,
// its modification time and a checksum of its data regions (read without
// the holes, so that a mostly empty member image costs little).
struct FileFingerprint {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t data_checksum = 0;

  bool operator==(const FileFingerprint&) const = default;
};

inline FileFingerprint fingerprint(const std::filesystem::path& path) {
  FileFingerprint print;
  struct stat st {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return print;
  EXPECT_EQ(::fstat(fd, &st), 0);
  print.size = static_cast<std::uint64_t>(st.st_size);
  print.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  Bytes buffer(1 << 20);
  std::uint64_t hash = 14695981039346656037ull;
  for (off_t data = ::lseek(fd, 0, SEEK_DATA); data >= 0 && data < st.st_size; data = ::lseek(fd, data, SEEK_DATA)) {
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    for (; data < hole;) {
      const auto length = static_cast<std::size_t>(std::min<off_t>(hole - data, static_cast<off_t>(buffer.size())));
      EXPECT_EQ(::pread(fd, buffer.data(), length, data), static_cast<ssize_t>(length)) << path;
      for (std::size_t k = 0; k < length; ++k) {
        // Zeros hash as if they were a hole, however the file system stores them.
        if (buffer[k] == 0) continue;
        hash = (hash ^ static_cast<std::uint64_t>(data + static_cast<off_t>(k))) * 1099511628211ull;
        hash = (hash ^ buffer[k]) * 1099511628211ull;
      }
      data += static_cast<off_t>(length);
    }
  }
  ::close(fd);
  print.data_checksum = hash;
  return print;
}

}  // namespace teskar::testing
