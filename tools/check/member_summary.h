#pragma once
// The checker's own reading of member headers. A header copy is judged with
// the checker's rules and messages (not the library's), so that a member the
// library would refuse can still be described.

#include <cstdint>
#include <optional>
#include <string>

#include "lib/core/coding.h"
#include "lib/core/pool_member.h"
#include "tools/check/checker_member.h"

namespace teskar::check {

// One supplied member whose header was accepted.
struct MemberSummary {
  explicit MemberSummary(CheckerMember opened) : member(std::move(opened)) {}

  CheckerMember member;
  std::uint32_t version = 0;  // 2 to 7
  Identity pool_id{};
  Identity member_id{};
  std::uint8_t index = 0;
  std::uint8_t count = 0;
  std::uint64_t size = 0;  // bytes; equal to the file length
  PoolManifest manifest;   // `count` entries, in index order (none in version 2)
  int header_copies = 0;   // valid copies: 1 or 2
  std::uint64_t features = 0;  // the feature bits (version 7; 0 before)
};

// Judges one 4096-byte header copy of a file of `file_length` bytes. Returns
// nothing when the copy is a valid v2 to v7 header, else the first failed
// check's reason: "not a v4 or v6 member header", "invalid member count or
// index", "header checksum mismatch", "unsupported earlier v6 layout",
// "member file length disagrees with header", "invalid or duplicate manifest
// entry" or "member identity disagrees with manifest".
std::optional<std::string> header_copy_fault(ConstByteSpan copy, std::uint64_t file_length);

// Reads and judges both header copies of `member` and keeps the accepted
// header with the member. Throws Corrupt "member header copies disagree" or
// "no valid v4/v6 header copies: " + reason 0 + "; " + reason 1, and the
// member's read failures.
MemberSummary read_member_summary(CheckerMember member);

}  // namespace teskar::check
