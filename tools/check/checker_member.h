#pragma once
// One member image (or undo sidecar) opened by the checker. It is held with
// an exclusive lock for as long as the object lives, so that no mount,
// library open or second checker can touch it meanwhile; an image that
// another process holds open cannot be opened at all.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/coding.h"
#include "platform/files/file.h"

namespace teskar::check {

enum class MemberAccess { ReadOnly, ReadWrite };

// The start of the message for a member that another process holds open.
inline constexpr std::string_view kHeldMemberMessage = "cannot open member exclusively (unmount it first): ";

class CheckerMember {
 public:
  // Opens `path` exclusively and reads its length once.
  // Throws std::runtime_error kHeldMemberMessage + path + the system-error
  // suffix when another process holds the file, "cannot open member: " +
  // path + the suffix when it cannot be opened for another reason (missing,
  // unreadable), or "cannot read member size: " + path.
  static CheckerMember open(const std::string& path, MemberAccess access);

  const std::string& path() const { return path_; }
  bool writable() const { return access_ == MemberAccess::ReadWrite; }
  std::uint64_t size() const { return size_; }

  // Reads exactly `buffer.size()` bytes at `offset`.
  // Throws Corrupt "member read exceeds image length: " + path when the range
  // does not lie inside the file (or is 4 GiB or longer), Corrupt "member
  // offset is not addressable" for an offset beyond the signed 64-bit range,
  // and std::runtime_error "cannot read member: " + path when the read fails
  // or comes back short.
  void read(std::uint64_t offset, ByteSpan buffer) const;

  // Writes one 4096-byte block at `offset` and makes it durable before
  // returning. REQUIRES: block.size() == 4096.
  // Throws std::logic_error "read-only checker attempted a write" when opened
  // read-only, Corrupt "repair offset exceeds image length" when the block
  // does not lie inside the file, std::runtime_error "cannot write repair
  // marker: " + path or "cannot flush repaired member: " + path.
  void write_block(std::uint64_t offset, ConstByteSpan block);

  // Releases the file and its lock. Reads and writes are not allowed after.
  void close() { file_.close(); }

 private:
  CheckerMember(std::string path, MemberAccess access) : path_(std::move(path)), access_(access) {}

  std::string path_;
  MemberAccess access_;
  platform::File file_;
  std::uint64_t size_ = 0;
};

}  // namespace teskar::check
