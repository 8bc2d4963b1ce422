#pragma once
// Managed mounts: teskar-mount processes that teskarctl starts, queries and
// stops. The only thing that crosses between the two programs is the
// mount-control event of the drive letter, which teskar-mount creates once
// its file system is mounted ("ready") and closes after unmounting; setting
// it asks the mount to stop. teskarctl keeps no state between commands.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tools/ctl/discovery.h"

namespace teskar::ctl {

// teskar-mount's command line after the program: "-o" and the `options`
// lists joined by commas (when there are any), the mount `target` (a drive
// such as "V:" or a folder), and every discovered member in member order
// (members not found are left out: only a degraded mount is started then).
std::vector<std::string> teskar_mount_arguments(const std::vector<std::string>& options, const std::string& target,
                                                const Discovery& discovery);

// Whether one of the comma-separated `options` lists holds "degraded".
bool asks_for_degraded(const std::vector<std::string>& options);

// Discovers the members from `seed` and `search_roots`, writes the discovery
// report to `out`, checks that the pool is complete (unless an option list
// holds "degraded": then the members found are served read-only) and the
// letter free,
// starts teskar-mount from teskarctl's own folder in the background (with
// "-o" and the lists of `options` joined by commas before the drive) and
// waits (80 looks, 125 ms apart) until it is ready; then writes
// "mounted at L: (process N)" and "Mount point: " with the drive's folder,
// and returns 0. Throws Error with the
// discovery messages or with "drive must be a letter such as V:",
// "member set is incomplete", "drive already has a managed Teskar mount",
// "drive letter is already occupied", "cannot locate teskarctl executable",
// "teskar-mount is missing beside teskarctl", "cannot start teskar-mount",
// "teskar-mount exited before becoming ready (exit N)" or
// "teskar-mount did not become ready within 10 seconds" (the process is then
// left running). When teskar-mount ends before it is ready, the lines it
// logged in this run are copied to `err` first, so the user sees why.
int mount_drive(const std::string& drive, const std::filesystem::path& seed,
                const std::vector<std::filesystem::path>& search_roots, const std::vector<std::string>& options,
                std::ostream& out, std::ostream& err);

// Writes "L: mounted" or "L: not managed" (for an absolute folder instead
// of a drive: the folder in place of L), and after "mounted" the line
// "Mount point: " and the folder, then what the mount's control channel
// tells (mount_status.h) when it answers; returns 0 when mounted, 1 when
// not. Throws only for a bad drive argument.
int report_drive_status(const std::string& drive, std::ostream& out);

// Sets the mount-control event of the drive (or absolute folder) and waits
// (80 looks, 125 ms apart) until the event has gone; then writes
// "unmounted L:" (or "unmounted " and the folder) and returns 0.
// Throws Error with "drive must be a letter such as V:",
// "no managed Teskar mount on this drive in this logon session",
// "cannot request unmount" or "unmount did not finish within 10 seconds".
int unmount_drive(const std::string& drive, std::ostream& out);

}  // namespace teskar::ctl
