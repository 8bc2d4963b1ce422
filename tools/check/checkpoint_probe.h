#pragma once
// The checker's own reading of checkpoint slots: the header block's fields
// and checks, the payload prefix and the payload checksum. The payload's
// contents are never decoded. Payloads are read through 1 MiB buffers, so
// memory use does not grow with the payload.

#include <cstdint>
#include <string>

#include "tools/check/checker_member.h"

namespace teskar::check {

struct CheckpointProbe {
  enum class State { Absent, Invalid, Valid };
  State state = State::Absent;
  std::string reason;  // why the slot is invalid; empty otherwise
  std::uint64_t generation = 0;
  std::uint64_t next_sequence = 0;
  std::uint32_t epoch = 0;
  std::uint64_t payload_length = 0;
  std::uint64_t payload_checksum = 0;

  bool valid() const { return state == State::Valid; }
};

// Reads slot `slot` (0 or 1) of `member`, a member of a pool of `version`
// with `member_count` members. An all-zero header block is absent; otherwise
// the first failed check makes the probe invalid with "bad checkpoint
// magic", "checkpoint header is invalid", "checkpoint payload prefix is
// invalid" or "checkpoint payload checksum mismatch". Throws only the
// member's read failures.
CheckpointProbe probe_checkpoint(const CheckerMember& member, std::uint32_t slot, std::uint32_t version,
                                 std::uint32_t member_count);

// True when two valid probes of one slot name the same checkpoint: equal
// generation, next sequence, epoch, payload length and payload checksum.
bool same_checkpoint(const CheckpointProbe& a, const CheckpointProbe& b);

// True when the first `length` payload bytes of slot `slot` are the same on
// both members, compared 1 MiB at a time.
bool payloads_equal(const CheckerMember& a, const CheckerMember& b, std::uint32_t slot, std::uint64_t length);

}  // namespace teskar::check
