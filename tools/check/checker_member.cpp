/*
 * Opens a member image with an exclusive lock, reads its length once, and checks every later read
 * and block write against that stored length before touching the file. open chooses an exclusive
 * read-only or read-write mode from the access. Its error text tells a file that another process
 * holds apart from other open failures, and it refuses a length beyond the signed 64-bit range.
 * read and write_block both use size_ as their bound, and write_block flushes after each block.
 */
#include "tools/check/checker_member.h"

#include <cassert>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "platform/base/path_text.h"
#include "platform/base/system_error.h"
#include "tools/check/corrupt.h"

namespace teskar::check {
namespace {

constexpr std::uint64_t kMaxReadLength = 0x100000000;  // reads are below 4 GiB
// The largest length or offset the checker accepts. Any size above it is refused when the member
// is opened.
constexpr std::uint64_t kMaxFileOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::size_t kRepairBlockSize = 4096;

// The offset is checked before the subtraction, so offset + length is never computed and cannot
// wrap. For example, a file of 8192 bytes with offset 8000 and length 4096 fails, because 4096 >
// 192.
bool range_fits(std::uint64_t offset, std::uint64_t length, std::uint64_t file_length) {
  return offset <= file_length && length <= file_length - offset;
}

}  // namespace

CheckerMember CheckerMember::open(const std::string& path, MemberAccess access) {
  CheckerMember member(path, access);
  const auto mode = access == MemberAccess::ReadWrite ? platform::OpenMode::ExclusiveReadWrite
                                                      : platform::OpenMode::ExclusiveReadOnly;
  const platform::Status opened = platform::File::open(platform::path_from_utf8(path), mode, member.file_);
  if (!opened.ok()) {
    // Only a member another process holds is helped by unmounting; a missing
    // or unreadable one is reported with its own cause.
    const std::string what = platform::is_held_by_another_process(opened.error) ? std::string(kHeldMemberMessage)
                                                                                  : "cannot open member: ";
    throw std::runtime_error(what + path + platform::system_error_suffix(opened.error));
  }
  // The length is read only here. If the file grows or shrinks later, the bounds checks still use
  // this value.
  if (!member.file_.size(member.size_).ok() || member.size_ > kMaxFileOffset) {
    throw std::runtime_error("cannot read member size: " + path);
  }
  return member;
}

void CheckerMember::read(std::uint64_t offset, ByteSpan buffer) const {
  // A read that lies inside the image is treated as corruption only when it goes past the recorded
  // length. An I/O failure comes out as std::runtime_error below.
  if (buffer.size() >= kMaxReadLength || !range_fits(offset, buffer.size(), size_)) {
    throw Corrupt("member read exceeds image length: " + path_);
  }
  if (offset > kMaxFileOffset) throw Corrupt("member offset is not addressable");
  const platform::Transfer t = file_.read_at(offset, buffer);
  // A short transfer counts as a failure even when the error code is zero, because the range was
  // already checked against the file length.
  if (t.error != 0 || t.done != buffer.size()) throw std::runtime_error("cannot read member: " + path_);
}

void CheckerMember::write_block(std::uint64_t offset, ConstByteSpan block) {
  assert(block.size() == kRepairBlockSize);
  if (!writable()) throw std::logic_error("read-only checker attempted a write");
  if (!range_fits(offset, kRepairBlockSize, size_)) throw Corrupt("repair offset exceeds image length");
  const platform::Transfer t = file_.write_at(offset, block);
  if (t.error != 0 || t.done != block.size()) throw std::runtime_error("cannot write repair marker: " + path_);
  // The flush happens before returning, so each repaired block is durable before the caller writes
  // the next one.
  if (!file_.flush().ok()) throw std::runtime_error("cannot flush repaired member: " + path_);
}

}  // namespace teskar::check
