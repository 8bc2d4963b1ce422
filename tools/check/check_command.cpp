#include "tools/check/check_command.h"

#include <exception>
#include <stdexcept>

#include "platform/file_identity.h"
#include "tools/check/corrupt.h"
#include "tools/check/final_tail_repair.h"
#include "tools/check/member_summary.h"
#include "tools/check/pool_analysis.h"
#include "tools/check/report.h"
#include "tools/check/sidecar_restore.h"

namespace teskar::check {
namespace {

constexpr std::size_t kMinMembers = 2;
constexpr std::size_t kMaxMembers = 16;

enum class Outcome { Clean, Interrupted, PendingRepair, Repaired };

struct Invocation {
  RunMode mode = RunMode::Inspect;
  std::vector<std::string> paths;
};

Invocation parse(const std::vector<std::string>& args) {
  Invocation inv;
  const bool repair = !args.empty() && args.front() == "--repair-final-tail";
  inv.mode = repair ? RunMode::Repair : RunMode::Inspect;
  inv.paths.assign(args.begin() + (repair ? 1 : 0), args.end());
  return inv;
}

// A path naming the same file as an earlier one would fail its exclusive
// open against our own lock, which reads like another process holding it.
void refuse_named_twice(const std::vector<std::string>& paths, std::size_t i) {
  const auto identity = platform::file_identity(paths[i]);
  if (!identity) return;
  for (std::size_t j = 0; j < i; ++j) {
    if (platform::file_identity(paths[j]) == identity) {
      throw std::runtime_error("member named twice: " + paths[i] + " is the same file as supplied member " +
                               std::to_string(j));
    }
  }
}

// Opens every supplied path and reads its header; a path that fails gets its
// own line and the run stops once every path has been tried. The summary
// reason names each unavailable member's own cause after the fixed text.
std::vector<MemberSummary> open_members(const Invocation& inv, Report& report) {
  const MemberAccess access = inv.mode == RunMode::Repair ? MemberAccess::ReadWrite : MemberAccess::ReadOnly;
  std::vector<MemberSummary> members;
  std::string unavailable;
  bool invalid = false;
  for (std::size_t i = 0; i < inv.paths.size(); ++i) {
    try {
      refuse_named_twice(inv.paths, i);
      members.push_back(read_member_summary(CheckerMember::open(inv.paths[i], access)));
    } catch (const Corrupt& e) {
      invalid = true;
      report.line(supplied_line(i, inv.paths[i], std::string("invalid: ") + e.what()));
    } catch (const std::exception& e) {
      unavailable += (unavailable.empty() ? "" : "; ") + std::string(e.what());
      report.line(supplied_line(i, inv.paths[i], std::string("unavailable: ") + e.what()));
    }
  }
  if (!unavailable.empty()) {
    throw std::runtime_error(
        "one or more members could not be opened exclusively; unmount them and retry; no changes made: " +
        unavailable);
  }
  if (invalid) throw Corrupt("one or more supplied member headers are invalid; no changes made");
  return members;
}

void write_verdict(const PoolAnalysis& a, std::ostream& out) {
  out << "selected_checkpoint: generation=" << a.selected.generation << ", epoch=" << a.selected.epoch << "\n";
  out << "journal_common_records: " << a.common_records << "\n";
  out << (a.status == PoolAnalysis::Status::Clean ? kCleanStatus : kInterruptedStatus) << kScopeLine;
}

Outcome check_pool(const Invocation& inv, std::ostream& out) {
  Report report = Report::to(out);
  report.line(banner_line(inv.mode));
  std::vector<MemberSummary> members = open_members(inv, report);
  const std::vector<UndoSidecar> sidecars = find_sidecars(members);
  if (inv.mode == RunMode::Inspect && !sidecars.empty()) {
    out << kPendingRepairStatus;
    return Outcome::PendingRepair;
  }
  if (inv.mode == RunMode::Repair) {
    if (!sidecars.empty()) restore_sidecars(members, sidecars, out);
    remove_staging_files(members);
  }
  const PoolAnalysis analysis = analyse_pool(members, report);
  write_verdict(analysis, out);
  if (inv.mode == RunMode::Inspect) {
    return analysis.status == PoolAnalysis::Status::Clean ? Outcome::Clean : Outcome::Interrupted;
  }
  repair_final_tail(members, analysis, inv.paths, out);
  return Outcome::Repaired;
}

int exit_code(Outcome outcome) {
  switch (outcome) {
    case Outcome::Clean:
    case Outcome::Repaired:
      return kExitClean;
    case Outcome::Interrupted:
      return kExitInterrupted;
    case Outcome::PendingRepair:
      return kExitCorrupt;
  }
  return kExitError;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const Invocation inv = parse(args);
  if (inv.paths.size() < kMinMembers || inv.paths.size() > kMaxMembers) {
    err << kUsage;
    return kExitError;
  }
  try {
    return exit_code(check_pool(inv, out));
  } catch (const Corrupt& e) {
    out.flush();
    err << "status: CORRUPT\nreason: " << e.what() << "\n";
    return kExitCorrupt;
  } catch (const std::exception& e) {
    out.flush();
    err << "status: ERROR\nreason: " << e.what() << "\n";
    return kExitError;
  }
}

}  // namespace teskar::check
