/*
 * Implements the cursor's reads, each of which goes through take_bytes. take_bytes checks the
 * count against what is left before moving the position, so a failed read leaves the cursor where
 * it was.
 */
#include "lib/journal/payload_cursor.h"

#include "lib/core/error.h"
#include "lib/files/path.h"

namespace teskar {

ConstByteSpan PayloadCursor::take_bytes(std::size_t count) {
  // Comparing with remaining() rather than adding count to position_ cannot overflow.
  if (count > remaining()) throw Error(ErrorCode::Corrupted, "truncated journal payload");
  const ConstByteSpan bytes = payload_.subspan(position_, count);
  position_ += count;
  return bytes;
}

std::uint8_t PayloadCursor::take_u8() { return load_u8(take_bytes(1), 0); }
std::uint16_t PayloadCursor::take_u16() { return load_u16(take_bytes(2), 0); }
std::uint32_t PayloadCursor::take_u32() { return load_u32(take_bytes(4), 0); }
std::uint64_t PayloadCursor::take_u64() { return load_u64(take_bytes(8), 0); }

std::string PayloadCursor::take_path() {
  const std::size_t start = position_;
  const std::uint16_t count = take_u16();
  if (count > remaining()) {
    // Rewinds past the length already read, so a truncated path field leaves the position unmoved
    // like the other reads.
    position_ = start;
    throw Error(ErrorCode::Corrupted, "truncated journal payload");
  }
  const ConstByteSpan bytes = take_bytes(count);
  std::string path(bytes.begin(), bytes.end());
  // Runs after the field is consumed, so when it throws the position is already past the path.
  validate_path_for_version(path, version_);
  return path;
}

void PayloadCursor::finish() const {
  if (remaining() != 0) throw Error(ErrorCode::Corrupted, "invalid journal payload length");
}

}  // namespace teskar
