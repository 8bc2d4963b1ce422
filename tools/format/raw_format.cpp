/*
 * Handles teskar-format's raw partition forms. run_raw recognises --raw or --raw-v3 and checks the
 * argument count through raw_members, then formats a version 2 pool on two partitions or a version
 * 3 pool on several.
 */
#include "tools/format/raw_format.h"

#include <exception>

#include "lib/layout/geometry.h"
#include "lib/raw/raw_pool.h"

namespace teskar::format_tool {
namespace {

// The members the arguments give, or nothing for a wrong count.
std::optional<std::vector<RawMemberSpecification>> raw_members(const std::vector<std::string>& args) {
  // args is never empty here, because run_raw returns early for an empty list.
  const std::size_t after_option = args.size() - 1;
  if (args[0] == "--raw") {
    // --raw takes exactly four values after the option: two members, each given as a path and a
    // disk GUID.
    if (after_option != 4) return std::nullopt;
    return raw_members_from(args, 1, args.size(), 2);
  }
  const std::size_t count = after_option / 3;
  const PoolGeometry& v3 = geometry_for_version(3);
  // e.g. 2 members need 6 values after --raw-v3; a count not divisible by 3, or outside the
  // version 3 member limits, is refused.
  if (after_option % 3 != 0 || count < v3.min_members || count > v3.max_members) return std::nullopt;
  return raw_members_from(args, 1, args.size(), 3);
}

}  // namespace

std::optional<int> run_raw(const std::vector<std::string>& args, const char* usage, std::ostream& out,
                           std::ostream& err) {
  if (args.empty() || (args[0] != "--raw" && args[0] != "--raw-v3")) return std::nullopt;
  const auto members = raw_members(args);
  if (!members) {
    err << usage;
    return 2;
  }
  try {
    if (args[0] == "--raw") {
      // The count check in raw_members guarantees exactly two members here.
      format_raw_v2((*members)[0], (*members)[1]);
    } else {
      format_raw_v3(*members);
    }
  } catch (const std::exception& e) {
    err << "Format failed: " << e.what() << "\n";
    return 1;
  }
  out << "Created " << members->size() << " pool members on raw partitions.\n";
  return 0;
}

}  // namespace teskar::format_tool
