/*
 * Parses a comma-separated option list into MountOptions through a table of rules.
 * apply_mount_options cuts the list at each comma and passes each item to apply_item. apply_item
 * splits the name from the value at the first '=', finds the rule with exactly that name, and
 * checks that a value is present exactly when the rule requires one before it runs the rule's
 * apply function. Parsing stops at the first item that is refused, and the items before it stay
 * applied.
 */
#include "tools/mount/mount_options.h"

namespace teskar::mount {
namespace {

enum class Value { None, Required };

struct OptionRule {
  std::string_view name;
  Value value;
  // False when the value is not one the option takes.
  bool (*apply)(MountOptions& options, std::string_view value);
};

// "commit=SECONDS": decimal digits, 1 to 86400 (a day).
bool parse_commit_seconds(std::string_view text, MountOptions& options) {
  // Five digits at most keeps the sum within unsigned range: 99999 is the largest value that can
  // reach the range check below, which then refuses it.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // "0" passes the digit loop but is refused here, as is "86401"; "86400" is accepted.
  if (value < 1 || value > 86400) return false;
  options.commit_seconds = value;
  return true;
}

constexpr OptionRule kRules[] = {
    {"allow_other", Value::None, [](MountOptions& o, std::string_view) { o.allow_other = true; return true; }},
    {"ro", Value::None, [](MountOptions& o, std::string_view) { o.read_only = true; return true; }},
    {"fsname", Value::Required, [](MountOptions& o, std::string_view v) { o.fsname = v; return true; }},
    {"writeback", Value::None, [](MountOptions& o, std::string_view) { o.writeback = true; return true; }},
    {"noexec", Value::None, [](MountOptions& o, std::string_view) { o.no_exec = true; return true; }},
    {"nosuid", Value::None, [](MountOptions& o, std::string_view) { o.no_suid = true; return true; }},
    {"nodev", Value::None, [](MountOptions& o, std::string_view) { o.no_dev = true; return true; }},
    // A pool that lost members is served read-only: nothing may be written
    // to the members that are left.
    {"degraded", Value::None,
     [](MountOptions& o, std::string_view) {
       o.degraded = true;
       // No option sets read_only back to false, so "degraded" stays read-only whatever comes
       // before or after it.
       o.read_only = true;
       return true;
     }},
    {"commit", Value::Required, [](MountOptions& o, std::string_view v) { return parse_commit_seconds(v, o); }},
};

// Applies one item ("name" or "name=value"); false when no rule takes it.
bool apply_item(std::string_view item, MountOptions& options) {
  // For "fsname=a=b" the first '=' is at index 6, so the name is "fsname" and the value is "a=b".
  const std::size_t equals = item.find('=');
  const std::string_view name = item.substr(0, equals);
  const bool has_value = equals != std::string_view::npos;
  const std::string_view value = has_value ? item.substr(equals + 1) : std::string_view{};
  for (const OptionRule& rule : kRules) {
    if (rule.name != name) continue;
    // This refuses "ro=1", a bare "fsname" and "fsname=". Names compare case-sensitively, so "RO"
    // matches no rule and falls through to the false below.
    if (has_value != (rule.value == Value::Required) || (has_value && value.empty())) return false;
    return rule.apply(options, value);
  }
  return false;
}

}  // namespace

std::optional<std::string> apply_mount_options(std::string_view list, MountOptions& options) {
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    // At the last item the count is npos, which takes the rest of the list. An empty list
    // therefore yields one empty item, which no rule takes, so "" is returned.
    const std::string_view item = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!apply_item(item, options)) return std::string(item);
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

}  // namespace teskar::mount
