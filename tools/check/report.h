#pragma once
// The report's fixed texts and line formats, in one place. A `Report` writes
// whole lines to standard output, or nothing at all when it is silent (the
// analysis that runs after a restore and after a repair).

#include <cstdint>
#include <ostream>
#include <string>

#include "lib/core/coding.h"
#include "lib/core/identity_text.h"
#include "tools/check/checkpoint_probe.h"
#include "tools/check/journal_scan.h"
#include "tools/check/member_summary.h"

namespace teskar::check {

class Report {
 public:
  // REQUIRES: `out` outlives the report.
  static Report to(std::ostream& out) { return Report(&out); }
  static Report silent() { return Report(nullptr); }

  // Writes `text` and a line feed.
  void line(const std::string& text) {
    if (out_ != nullptr) *out_ << text << '\n';
  }

 private:
  explicit Report(std::ostream* out) : out_(out) {}
  std::ostream* out_;
};

enum class RunMode { Inspect, Repair, RepairCopies };

std::string banner_line(RunMode mode);
std::string supplied_line(std::size_t position, const std::string& path, const std::string& failure);
std::string member_line(const MemberSummary& m);
std::string missing_line(std::size_t index, const Identity& expected_member_id);
std::string checkpoint_line(std::size_t index, std::uint32_t slot, const CheckpointProbe& probe);
std::string journal_line(std::size_t index, const JournalScan& scan);
// A member whose journal ends at `records` where the others hold `others`.
std::string behind_line(std::size_t index, std::uint64_t records, std::uint64_t others);

// Status blocks, each several lines and ending in a line feed.
inline constexpr const char* kPendingRepairStatus =
    "status: PENDING_REPAIR\n"
    "action: run --repair-final-tail offline to restore durable undo sidecars before mounting\n";
inline constexpr const char* kCleanStatus = "status: CLEAN\naction: none\n";
inline constexpr const char* kInterruptedStatus =
    "status: INTERRUPTED_FINAL_COMMIT\n"
    "action: mount read-only, or run --repair-final-tail to discard the uncertain final operation\n";
// The action of a CLEAN or INTERRUPTED_FINAL_COMMIT report, or the line after
// a CORRUPT reason, when damaged metadata copies can be rewritten from intact
// ones on other members.
std::string repair_copies_action(std::size_t copies);

// The scope line for a pool of `version`.
std::string scope_line(std::uint32_t version);

inline constexpr const char* kScopeLine =
    "scope: structural checks only; CLEAN does not verify file-data bytes or all payload semantics\n";
// Version 4 has no data checksums at all, which a reader of CLEAN must know.
inline constexpr const char* kV4ScopeLine =
    "scope: structural checks only; CLEAN does not verify file-data bytes or all payload semantics; "
    "v4 data blocks carry no checksums\n";

// After the reason when a member of the pool was not supplied.
inline constexpr const char* kMissingMemberAction =
    "action: if the member is lost, teskar-check --list-lost lists what the members present still hold and "
    "teskar-mount --degraded serves it read-only\n";

inline constexpr const char* kUsage =
    "Usage: teskar-check <member1.img> <member2.img> [up to 16 members]\n"
    "   or: teskar-check --repair-final-tail <member1.img> <member2.img> [up to 16 members]\n";

}  // namespace teskar::check
