#include "tools/check/check_command.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <optional>
#include <utility>
#include <stdexcept>

#include "lib/core/error.h"
#include "lib/layout/format.h"
#include "tools/check/copy_repair.h"
#include "tools/check/corrupt.h"
#include "tools/check/final_tail_repair.h"
#include "tools/check/library_acceptance.h"
#include "tools/check/lost_listing.h"
#include "tools/check/member_summary.h"
#include "tools/check/pool_analysis.h"
#include "tools/check/report.h"
#include "tools/check/sidecar_restore.h"
#include "tools/common/member_arguments.h"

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
  const std::string first = args.empty() ? "" : args.front();
  inv.mode = first == "--repair-final-tail" ? RunMode::Repair
             : first == "--repair-copies"   ? RunMode::RepairCopies
                                            : RunMode::Inspect;
  inv.paths.assign(args.begin() + (inv.mode == RunMode::Inspect ? 0 : 1), args.end());
  return inv;
}

// Opens every supplied path and reads its header; a path that fails gets its
// own line and the run stops once every path has been tried. The summary
// reason names each unavailable member's own cause after the fixed text.
std::vector<MemberSummary> open_members(const Invocation& inv, Report& report) {
  const MemberAccess access = inv.mode == RunMode::Inspect ? MemberAccess::ReadOnly : MemberAccess::ReadWrite;
  std::vector<MemberSummary> members;
  std::string unavailable;
  bool held = false;  // some member is open in another process
  bool invalid = false;
  for (std::size_t i = 0; i < inv.paths.size(); ++i) {
    try {
      members.push_back(read_member_summary(CheckerMember::open(inv.paths[i], access)));
    } catch (const Corrupt& e) {
      invalid = true;
      report.line(supplied_line(i, inv.paths[i], std::string("invalid: ") + e.what()));
    } catch (const std::exception& e) {
      unavailable += (unavailable.empty() ? "" : "; ") + std::string(e.what());
      held = held || std::string_view(e.what()).starts_with(kHeldMemberMessage);
      report.line(supplied_line(i, inv.paths[i], std::string("unavailable: ") + e.what()));
    }
  }
  if (!unavailable.empty()) {
    // Unmounting helps only where another process holds a member.
    throw std::runtime_error((held ? "one or more members could not be opened exclusively; unmount them and retry; "
                                     "no changes made: "
                                   : "one or more members could not be opened; no changes made: ") +
                             unavailable);
  }
  if (invalid) throw Corrupt("one or more supplied member headers are invalid; no changes made");
  return members;
}

// A member that names a feature bit this build does not know belongs to a
// pool whose rules the checker cannot keep: nothing more of it is read, as
// the library refuses it before reading anything else.
void refuse_unknown_features(const std::vector<MemberSummary>& members) {
  for (const MemberSummary& m : members) {
    const std::uint64_t unknown = m.features & ~header_format::kKnownFeatures;
    if (unknown == 0) continue;
    throw std::runtime_error("pool uses feature " + std::to_string(std::countr_zero(unknown)) +
                             " that this build does not support");
  }
}

// `healable`: damaged copies that --repair-copies would rewrite; when there
// are any, they take the action line and the status stays.
void write_verdict(const PoolAnalysis& a, std::size_t healable, std::ostream& out) {
  const std::uint32_t version = a.by_index.front()->version;
  if (!has_single_journal_area(version)) {
    out << "selected_checkpoint: generation=" << a.selected.generation << ", epoch=" << a.selected.epoch << "\n";
  }
  out << "journal_common_records: " << a.common_records << "\n";
  const bool clean = a.status == PoolAnalysis::Status::Clean;
  if (healable == 0) {
    out << (clean ? kCleanStatus : kInterruptedStatus);
  } else {
    out << (clean ? "status: CLEAN\n" : "status: INTERRUPTED_FINAL_COMMIT\n") << repair_copies_action(healable);
  }
  out << scope_line(version);
}

Outcome verdict_outcome(const PoolAnalysis& a) {
  return a.status == PoolAnalysis::Status::Clean ? Outcome::Clean : Outcome::Interrupted;
}

bool some_header_copy_damaged(const std::vector<MemberSummary>& members) {
  return std::any_of(members.begin(), members.end(), [](const MemberSummary& m) { return m.header_copies < 2; });
}

std::size_t healable_copies(const std::vector<MemberSummary>& members) {
  const CopyPlan plan = plan_copy_rewrites(members);
  return plan.rewrites.size();
}

// The plain inspection. Damaged copies are looked for only when a member
// lacks a header copy or the analysis fails, so a sound pool costs no more
// to check.
Outcome inspect(std::vector<MemberSummary>& members, const Invocation& inv, Report& report, std::ostream& out) {
  PoolAnalysis analysis;
  try {
    analysis = analyse_pool(members, report);
  } catch (const Corrupt& e) {
    const std::size_t healable = healable_copies(members);
    if (healable == 0) throw;
    throw HealableCorrupt(e.what(), repair_copies_action(healable));
  }
  const std::size_t healable = some_header_copy_damaged(members) ? healable_copies(members) : 0;
  prove_library_accepts(members, inv.paths);
  write_verdict(analysis, healable, out);
  return verdict_outcome(analysis);
}

// Rewrites damaged metadata copies from intact ones, then inspects the
// result and proves it through the library like a plain inspection.
Outcome repair_copies(std::vector<MemberSummary>& members, const Invocation& inv, Report& report,
                      std::ostream& out) {
  const CopyPlan plan = plan_copy_rewrites(members);
  if (!plan.refusal.empty()) throw Corrupt("--repair-copies cannot mend this pool: " + plan.refusal + "; no changes made");
  if (plan.rewrites.empty()) {
    analyse_pool_silently(members);
    throw Corrupt("--repair-copies found no damaged metadata copy with intact copies to rewrite; no changes made");
  }
  rewrite_copies(plan, members, out);
  // The headers are judged again from disk, as a new run would.
  for (MemberSummary& m : members) m = read_member_summary(std::move(m.member));
  return inspect(members, inv, report, out);
}

Outcome check_pool(const Invocation& inv, std::ostream& out) {
  Report report = Report::to(out);
  report.line(banner_line(inv.mode));
  std::vector<MemberSummary> members = open_members(inv, report);
  refuse_unknown_features(members);
  const std::vector<UndoSidecar> sidecars = find_sidecars(members);
  if (inv.mode == RunMode::Inspect && !sidecars.empty()) {
    out << kPendingRepairStatus;
    return Outcome::PendingRepair;
  }
  if (inv.mode == RunMode::RepairCopies) {
    // Restoring the sidecars could bring back what the rewrite relies on.
    if (!sidecars.empty()) {
      throw Corrupt("--repair-copies refuses a pool with a pending final-tail repair; run --repair-final-tail first; "
                    "no changes made");
    }
    return repair_copies(members, inv, report, out);
  }
  if (inv.mode == RunMode::Inspect) return inspect(members, inv, report, out);
  if (!sidecars.empty()) restore_sidecars(members, sidecars, out);
  remove_staging_files(members);
  const PoolAnalysis analysis = analyse_pool(members, report);
  write_verdict(analysis, 0, out);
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

// "--list-lost" and 1 to 16 member paths; nothing when `args` ask for
// something else.
std::optional<std::vector<std::string>> list_lost_paths(const std::vector<std::string>& args) {
  if (args.empty() || args.front() != "--list-lost") return std::nullopt;
  return std::vector<std::string>(args.begin() + 1, args.end());
}

// The library's refusals keep their kind: corruption is CORRUPT, the rest
// ERROR.
int run_list_lost(const std::vector<std::string>& paths, std::ostream& out, std::ostream& err) {
  if (paths.empty() || paths.size() > kMaxMembers) {
    err << kUsage;
    return kExitError;
  }
  try {
    return list_lost(paths, out);
  } catch (const Error& e) {
    out.flush();
    const bool corrupt = e.code() == ErrorCode::Corrupted;
    err << "status: " << (corrupt ? "CORRUPT" : "ERROR") << "\nreason: " << e.what() << "\n";
    return corrupt ? kExitCorrupt : kExitError;
  } catch (const std::exception& e) {
    out.flush();
    err << "status: ERROR\nreason: " << e.what() << "\n";
    return kExitError;
  }
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (const auto paths = list_lost_paths(args)) return run_list_lost(*paths, out, err);
  const Invocation inv = parse(args);
  if (inv.paths.size() < kMinMembers || inv.paths.size() > kMaxMembers) {
    err << kUsage;
    return kExitError;
  }
  if (!tools::report_member_path_problem(inv.paths, kUsage, err)) return kExitError;
  try {
    return exit_code(check_pool(inv, out));
  } catch (const HealableCorrupt& e) {
    out.flush();
    err << "status: CORRUPT\nreason: " << e.what() << "\n" << e.action();
    return kExitCorrupt;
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
