#pragma once
// Opening pools of the format versions 1 to 3.
//
// A legacy open has no exclusive read-only mode and no repair sidecars: it
// opens every member read-write, validates and assembles the members as
// every open does (exactly two members for versions 1 and 2, the manifest
// for version 3), and then compares and replays the single journal area
// (legacy_replay.h). Legacy members never run the crash-test hooks. A
// failure closes everything opened so far; nothing is written.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "lib/core/member_device.h"
#include "lib/layout/pool.h"

namespace teskar {

// Versions 1 and 2: `first` and `second` are the two member images, in any
// order. Throws Error(Unsupported, "pool members must be different images")
// when both paths name one file, the image open failures, then what
// open_legacy_pool throws.
std::unique_ptr<Pool> open_v1_images(const std::filesystem::path& first, const std::filesystem::path& second);
std::unique_ptr<Pool> open_v2_images(const std::filesystem::path& first, const std::filesystem::path& second);

// Version 3: 2 to 16 member images in any order. Throws Error(Unsupported,
// "v3 requires 2 to 16 members") and refuse_repeated_images' failure before
// opening anything, the image open failures, then what open_legacy_pool
// throws.
std::unique_ptr<Pool> open_v3_images(const std::vector<std::filesystem::path>& paths);

// The pool of `version` (1 to 3) whose members are `devices`, in any order:
// wraps each device in a member, validates and assembles them
// (assemble_members) and replays the journal. Shared by the image opens and
// by opens of other member kinds, which pass their own devices.
// Throws assemble_members' failures (among them Error(Unsupported, "invalid
// member count")), the device read failures and the replay's refusals.
std::unique_ptr<Pool> open_legacy_pool(std::uint32_t version, std::vector<std::unique_ptr<MemberDevice>> devices);

}  // namespace teskar
