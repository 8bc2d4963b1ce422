/*
 * Builds the text of each report line from member summaries, checkpoint probes and journal scans,
 * and the banner, repair-copies action and scope texts. Each function returns its text whole; only
 * the action and scope texts end in a line feed, like the status blocks in the header, while the
 * others rely on `Report::line` to add one.
 */
#include "tools/check/report.h"

namespace teskar::check {

// Both Repair and RepairCopies get the repair banner; only Inspect is called read-only.
std::string banner_line(RunMode mode) {
  return std::string("teskar-check: ") +
         (mode != RunMode::Inspect ? "offline repair inspection" : "offline read-only inspection");
}

std::string repair_copies_action(std::size_t copies) {
  return "action: run --repair-copies to rewrite " + std::to_string(copies) +
         " damaged metadata copies from intact members\n";
}

std::string supplied_line(std::size_t position, const std::string& path, const std::string& failure) {
  return "  supplied[" + std::to_string(position) + "]: " + path + " (" + failure + ")";
}

// The header copy count is always written out of two, for example "header_copies=1/2" when
// `m.header_copies` is 1.
std::string member_line(const MemberSummary& m) {
  return "  member[" + std::to_string(m.index) + "]: " + m.member.path() + ", bytes=" + std::to_string(m.size) +
         ", header_copies=" + std::to_string(m.header_copies) + "/2";
}

std::string missing_line(std::size_t index, const Identity& expected_member_id) {
  return "  missing[" + std::to_string(index) + "]: expected_member_id=" + hex_identity(expected_member_id);
}

std::string checkpoint_line(std::size_t index, std::uint32_t slot, const CheckpointProbe& probe) {
  std::string text = "  checkpoint[" + std::to_string(index) + "][" + std::to_string(slot) + "]: ";
  // Absent and Invalid return early, with Invalid adding the probe's reason in parentheses. Valid
  // breaks out of the switch to the line with generation, epoch and next_sequence.
  switch (probe.state) {
    case CheckpointProbe::State::Absent:
      return text + "absent";
    case CheckpointProbe::State::Invalid:
      return text + "invalid (" + probe.reason + ")";
    case CheckpointProbe::State::Valid:
      break;
  }
  return text + "valid generation=" + std::to_string(probe.generation) + " epoch=" + std::to_string(probe.epoch) +
         " next_sequence=" + std::to_string(probe.next_sequence);
}

// The end field shows the scan's `clean_end` text when an end was found, and its `error` text
// otherwise.
std::string journal_line(std::size_t index, const JournalScan& scan) {
  return "  journal[" + std::to_string(index) + "]: records=" + std::to_string(scan.records) +
         ", end=" + (scan.end_found ? scan.clean_end : scan.error);
}

std::string scope_line(std::uint32_t version) {
  // Version 4 gets its fixed line and 5 and up the plain one. Lower versions name themselves, so
  // version 2 ends "v2 data blocks carry no checksums".
  if (version == 4) return kV4ScopeLine;
  if (version >= 5) return kScopeLine;
  // Versions 2 and 3 carry no data checksums either.
  return "scope: structural checks only; CLEAN does not verify file-data bytes or all payload semantics; v" +
         std::to_string(version) + " data blocks carry no checksums\n";
}

// Unlike the member, missing and journal lines, this one has no two-space indent.
std::string behind_line(std::size_t index, std::uint64_t records, std::uint64_t others) {
  return "member[" + std::to_string(index) + "] is behind: its journal ends at record " + std::to_string(records) +
         " where the others hold " + std::to_string(others);
}

}  // namespace teskar::check
