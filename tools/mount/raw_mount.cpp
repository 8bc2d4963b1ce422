/*
 * Turns the raw command line into a request and opens its pool with the matching raw opener.
 */
#include "tools/mount/raw_mount.h"

#include "lib/raw/raw_pool.h"

namespace teskar::mount {
namespace {

constexpr std::size_t v2_arguments = 7;      // program, option, two pairs, drive
constexpr std::size_t min_v3_arguments = 9;  // program, option, drive, two triples
constexpr std::size_t max_v3_arguments = 51; // program, option, drive, sixteen triples

}  // namespace

std::optional<RawMountRequest> parse_raw_mount_request(const std::vector<std::string>& args) {
  // n counts the program name too, so the limits compare against a full argv: "--raw-v3 V:" and
  // two triples give 8 arguments, n = 9.
  const std::size_t n = args.size() + 1;
  if (args.empty()) return std::nullopt;
  // Taking away program, option and drive must leave whole triples: n = 51 is sixteen.
  if (args[0] == "--raw-v3" && n >= min_v3_arguments && n <= max_v3_arguments && (n - 3) % 3 == 0) {
    return RawMountRequest{RawMode::V3, args[1], raw_members_from(args, 2, args.size(), 3)};
  }
  // In V2 the drive comes last, and the pairs sit between option and drive.
  if (args[0] == "--raw" && n == v2_arguments) {
    return RawMountRequest{RawMode::V2, args.back(), raw_members_from(args, 1, args.size() - 1, 2)};
  }
  return std::nullopt;
}

std::unique_ptr<Pool> open_raw_pool(const RawMountRequest& request) {
  if (request.mode == RawMode::V2) return open_raw_v2(request.members[0], request.members[1]);
  return open_raw_v3(request.members);
}

}  // namespace teskar::mount
