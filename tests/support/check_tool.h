#pragma once
// teskar-check as the tool tests run it: the places in a member its checks
// read, the lines its reports share, and the run itself. The including test
// binary defines TESKAR_CHECK_PROGRAM; tests take the names in with
// `using namespace testing::check_tool`.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/pool_bytes.h"
#include "tests/support/run_program.h"

namespace teskar::testing::check_tool {

using Paths = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::uint64_t kJournal0 = 0x2000;  // epoch 0's journal area
inline constexpr std::uint64_t kSlot0 = 0x4002000;  // checkpoint slot header blocks
inline constexpr std::uint64_t kSlot1 = 0xA001000;

// Where record k of epoch 0 lies.
inline std::uint64_t record_offset(std::uint64_t k) { return kJournal0 + k * 4096; }

inline const std::string kClean = "status: CLEAN\naction: none\n";
inline const std::string kScope =
    "scope: structural checks only; CLEAN does not verify file-data bytes or all payload semantics\n";
inline const std::string kV4Scope =
    "scope: structural checks only; CLEAN does not verify file-data bytes or all payload semantics; v4 data blocks "
    "carry no checksums\n";

inline const std::string& scope_of(std::uint32_t version) { return version == 4 ? kV4Scope : kScope; }

// Member sizes of the pools the checker tests make: the smallest of each
// version.
inline std::uint64_t member_size(std::uint32_t version) { return version == 4 ? 512ull << 20 : 384ull << 20; }

// A v6 driver script that leaves records 0 to 2 in epoch 0.
inline const std::vector<std::string> kV6Setup = {"mkdir d", "create d/a", "write d/a 0 5000 1"};

// The start of every member's journal area and both checkpoint slots: every
// place a check or a repair could write.
inline Snapshot journal_and_checkpoints(const Paths& members) {
  std::vector<Snapshot::Range> ranges;
  for (const auto& m : members) {
    ranges.push_back({m, 0, kJournal0 + 16 * 4096});
    ranges.push_back({m, kSlot0, 64 * 1024});
    ranges.push_back({m, kSlot1, 64 * 1024});
  }
  return Snapshot(ranges);
}

// The arguments of each repair of `members`.
inline Paths repair(Paths members) {
  members.insert(members.begin(), "--repair-final-tail");
  return members;
}
inline Paths repair_copies(Paths members) {
  members.insert(members.begin(), "--repair-copies");
  return members;
}

inline std::string corrupt(const std::string& reason) { return "status: CORRUPT\nreason: " + reason + "\n"; }

inline ProgramResult check(const Paths& args, const Env& env = {}) {
  return run_program(TESKAR_CHECK_PROGRAM, args, env);
}

}  // namespace teskar::testing::check_tool
