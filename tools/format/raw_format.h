#pragma once
// teskar-format's raw forms, which make pools on GPT partitions:
//
//   --raw-v3 then 2 to 16 triples: /dev/disk/by-partuuid/ path, expected
//            disk GUID, expected partition GUID (a version 3 pool)
//   --raw    then two pairs: path and expected disk GUID (a version 2 pool)
//
// The usage text stays silent about them.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace teskar::format_tool {

// Runs the raw form `args` (without the program name) asks for, or returns
// nothing when the first argument is not a raw option. Exit codes: 0 created,
// 1 formatting failed ("Format failed: " and the message), 2 a wrong
// argument count (the usage text `usage`).
std::optional<int> run_raw(const std::vector<std::string>& args, const char* usage, std::ostream& out,
                           std::ostream& err);

}  // namespace teskar::format_tool
