#pragma once
// teskar-check as the tool tests run it: the places in a member its checks
// read, the lines its reports share, and the run itself. The including test
// binary defines TESKAR_CHECK_PROGRAM; tests take the names in with
// `using namespace testing::check_tool`.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

inline std::string corrupt(const std::string& reason) { return "status: CORRUPT\nreason: " + reason + "\n"; }

inline ProgramResult check(const Paths& args, const Env& env = {}) {
  return run_program(TESKAR_CHECK_PROGRAM, args, env);
}

}  // namespace teskar::testing::check_tool
