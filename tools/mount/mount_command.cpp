#include "tools/mount/mount_command.h"

#include <cerrno>
#include <exception>
#include <functional>

#include "lib/core/error.h"
#include "lib/journal/legacy_open.h"
#include "lib/layout/degraded_open.h"
#include "lib/layout/image_version.h"
#include "lib/layout/pool_open.h"
#include "lib/files/queries.h"
#include "platform/base/system_error.h"
#include "platform/base/texts.h"
#include "platform/base/unicode.h"
#include "platform/mount/dead_mount.h"
#include "platform/mount/mount_ready.h"
#include "platform/process/command_line.h"
#include "platform/session/console_control.h"
#include "platform/session/session_event_owner.h"
#include "tools/common/member_arguments.h"
#include "tools/common/mount_event.h"
#include "tools/mount/callbacks.h"
#include "tools/mount/commit_timer.h"
#include "tools/mount/control_service.h"
#include "tools/mount/mount_context.h"
#include "tools/mount/mount_log.h"

namespace teskar::mount {
namespace {

constexpr const char* kUsage = "Usage: teskar-mount <drive-letter:> <member.img> <member.img> [up to 16 members]\n";
constexpr const char* kDriveMessage = "Mount point must be a drive letter, such as P:\n";
constexpr const char* kOptionsFlag = "-o";
constexpr const char* kDegradedFlag = "--degraded";
constexpr std::size_t kFixedArgs = 2;  // program and drive
constexpr std::size_t kMaxArgs = 18;  // program, drive and sixteen images

struct Option {
  const char* text;
  MountMode mode;
};
constexpr Option kOptions[] = {
    {"--images-v7", MountMode::ImagesV7}, {"--images-v6", MountMode::ImagesV6}, {"--images-v5", MountMode::ImagesV5},
    {"--images-v4", MountMode::ImagesV4}, {"--images-v3", MountMode::ImagesV3}};

// The version a version option names.
std::optional<std::uint32_t> option_version(MountMode mode) {
  switch (mode) {
    case MountMode::ImagesV7:
      return 7;
    case MountMode::ImagesV6:
      return 6;
    case MountMode::ImagesV5:
      return 5;
    case MountMode::ImagesV4:
      return 4;
    case MountMode::ImagesV3:
      return 3;
    case MountMode::Default:
    case MountMode::Raw:
      break;
  }
  return std::nullopt;
}

// The version the request's images open as (nothing for raw members): the
// option's, or in the default mode 7 when the first image is a version 7
// member and 6 otherwise. A version option other than 7 given version 7
// images is refused by name rather than as members without a header. Reads
// the first image's header once.
std::optional<std::uint32_t> version_to_open(const MountRequest& request) {
  if (request.mode == MountMode::Raw) return std::nullopt;
  const bool v7_images = !request.images.empty() && image_format_version(request.images.front()) == 7u;
  if (request.mode == MountMode::Default) return v7_images ? 7 : 6;
  const std::uint32_t version = *option_version(request.mode);
  if (v7_images && version != 7) {
    throw Error(ErrorCode::Unsupported, "the members are v7 images, not v" + std::to_string(version) +
                                            "; mount them with --images-v7 or without a version option");
  }
  return version;
}

// The request of `args` from `first` on: the drive, then the images.
MountRequest request_from(MountMode mode, const std::vector<std::string>& args, std::size_t first) {
  MountRequest request;
  request.mode = mode;
  request.drive = args[first];
  request.images = platform::paths_from_utf8(args.begin() + static_cast<std::ptrdiff_t>(first) + 1, args.end());
  return request;
}

// A degraded open serves versions 4 and later.
std::unique_ptr<Pool> open_degraded(const MountRequest& request, std::optional<std::uint32_t> version) {
  if (!version || *version < 4) throw Error(ErrorCode::Unsupported, "degraded mounts need v4, v5 or v6 images");
  return open_degraded_images(*version, request.images);
}

// A read-only mount opens the pool the way scrub does: locked against every
// other opener, never written, not even by recovery.
std::unique_ptr<Pool> open_pool(const MountRequest& request) {
  const std::optional<std::uint32_t> version = version_to_open(request);
  if (request.options.degraded) return open_degraded(request, version);
  const PoolAccess access = request.options.read_only ? PoolAccess::ExclusiveReadOnly : PoolAccess::ReadWrite;
  switch (version.value_or(0)) {
    case 7:
      return open_v7_images(request.images, access);
    case 6:
      return open_v6_images(request.images, access);
    case 5:
      return open_v5_images(request.images, access);
    default:
      break;
  }
  if (request.options.read_only) throw Error(ErrorCode::Unsupported, "read-only mounts need v5 or v6 images");
  if (request.mode == MountMode::Raw) return open_raw_pool(request.raw);
  if (request.mode == MountMode::ImagesV3) return open_v3_images(request.images);
  return open_v4_images(request.images);
}

fsp::VolumeParams volume_params(const MountOptions& options, const Pool& pool) {
  fsp::VolumeParams params;
  params.version = fsp::kVolumeParamsVersion;
  params.sector_size = 4096;
  params.sectors_per_allocation_unit = 1;
  params.max_component_length = 255;
  params.case_sensitive_search = true;
  params.case_preserved_names = true;
  params.unicode_on_disk = true;
  params.um_file_context_is_user_context2 = true;
  params.read_only_volume = options.read_only;
  params.posix_metadata = pool.posix();
  params.file_system_name = u"Teskar";
  return params;
}

// Stops, unmounts and deletes what of the file system is running, in that
// order.
void take_down(std::unique_ptr<fsp::FileSystem>& file_system) {
  file_system->stop_dispatcher();
  file_system->remove_mount_point();
  file_system.reset();
}

[[noreturn]] void fail(const char* message) { throw Error(ErrorCode::Unsupported, message); }

// Fails with `message` and the platform's system error, when it gave one.
[[noreturn]] void fail_with_system_error(const std::string& message, int error = fsp::last_system_error()) {
  if (error == 0) throw Error(ErrorCode::Unsupported, message);
  throw Error(ErrorCode::Unsupported, message + platform::system_error_suffix(error));
}

// The first member as the user named it.
std::string first_member(const MountRequest& request) {
  if (request.mode == MountMode::Raw) return request.raw.members.front().volume_path;
  return platform::utf8_of(std::filesystem::absolute(request.images.front()).lexically_normal());
}

// How the mount shows in the mount table: under the name asked for, else
// under the first member's path. Raw pools mount in the global form: every
// user of the system sees them.
fsp::HostOptions host_options(const MountRequest& request) {
  fsp::HostOptions host;
  host.allow_other = request.options.allow_other || request.mode == MountMode::Raw;
  host.fsname = request.options.fsname.empty() ? first_member(request) : request.options.fsname;
  host.writeback = request.options.writeback;
  host.no_exec = request.options.no_exec;
  host.no_suid = request.options.no_suid;
  host.no_dev = request.options.no_dev;
  return host;
}

// The mount point as the file system takes it: "L:" or the folder.
std::u16string mount_point_of(const std::string& drive) {
  if (!is_folder_argument(drive)) return {static_cast<char16_t>(static_cast<unsigned char>(drive[0])), u':'};
  return platform::utf8_to_utf16(drive).value_or(u"");
}

// Creates, mounts and starts the file system that serves `context`.
std::unique_ptr<fsp::FileSystem> start_file_system(MountContext& context, const MountRequest& request) {
  if (!fsp::is_success(fsp::load_platform())) fail_with_system_error(platform::texts::kFileSystemUnavailable);
  const fsp::VolumeParams params = volume_params(request.options, *context.pool);
  std::unique_ptr<fsp::FileSystem> file_system;
  if (!fsp::is_success(fsp::FileSystem::create(fsp::kDiskDevicePath, params, mount_callbacks(), file_system,
                                               host_options(request)))) {
    fail_with_system_error(platform::texts::kFileSystemNotCreated);
  }
  file_system->user_context = &context;
  if (!fsp::is_success(file_system->set_mount_point(mount_point_of(request.drive)))) {
    const int error = fsp::last_system_error();  // taken before the file system goes
    file_system.reset();
    fail_with_system_error("could not set mount point: " + platform::utf8_of(mount_folder(request.drive)), error);
  }
  if (!fsp::is_success(file_system->start_dispatcher(0))) {
    file_system->remove_mount_point();
    file_system.reset();
    fail(platform::texts::kDispatcherNotStarted);
  }
  return file_system;
}

// Creates the mount's shutdown event, whose existence tells that the mount
// is ready. Takes the file system down when that fails.
void publish_event(platform::SessionEventOwner& event, const std::string& drive,
                   std::unique_ptr<fsp::FileSystem>& file_system) {
  const std::optional<tools::MountEvent> name = mount_event_of(drive);
  const platform::Status created =
      name ? platform::SessionEventOwner::create(name->name, event, name->scope) : platform::Status{ENOENT};
  if (created.ok()) return;
  take_down(file_system);
  if (created.error == EADDRINUSE) fail("a managed mount already owns that drive letter");
  fail("could not create shutdown event");
}

// Returns once a look through the mount's folder is answered by this mount,
// so that nothing announces the mount earlier, or once `stopping` says that
// the mount is going away. Takes the file system down when it is never
// answered.
void wait_until_answered(const std::string& drive, std::unique_ptr<fsp::FileSystem>& file_system,
                         const std::function<bool()>& stopping) {
  const std::filesystem::path folder = mount_folder(drive);
  const int error = platform::wait_until_mount_answers(folder, stopping);
  if (error == 0 || error == ECANCELED) return;
  take_down(file_system);
  fail_with_system_error("mount point does not answer: " + platform::utf8_of(folder), error);
}

// One line per member a degraded mount serves without.
void report_missing_members(Pool& pool, std::ostream& out) {
  for (std::uint8_t index : missing_members(pool)) {
    out << "Degraded: " << describe_member(pool, index)
        << " is missing; reading data that lay on it fails with an I/O error.\n";
  }
}

// The delayed commits of a writeback mount of a version 7 pool; nothing for
// any other mount, whose changes are durable when they are answered.
std::unique_ptr<CommitTimer> start_commit_timer(Pool& pool, const MountOptions& options) {
  if (!pool.defer_commits || !options.writeback) return nullptr;
  return std::make_unique<CommitTimer>(pool, std::chrono::seconds(options.commit_seconds));
}

// Once the file system is down nothing changes the pool any more: what the
// mount answered and did not commit yet is committed now. False when that
// fails (the log says why).
bool commit_at_unmount(Pool& pool) {
  try {
    flush(pool);
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("the changes since the last commit could not be committed: ") + e.what());
    return false;
  }
}

// Undoes a start-up that a stop request (or an unmount of the folder)
// interrupted before the mount was announced, in the shutdown's order, then
// ends as the request would have ended the process: nothing stays mounted
// and the pool is closed.
int stop_before_ready(std::unique_ptr<fsp::FileSystem>& file_system, std::unique_ptr<MountContext>& context,
                      std::unique_ptr<CommitTimer>& timer) {
  take_down(file_system);
  timer.reset();
  commit_at_unmount(*context->pool);
  context.reset();
  if (platform::console_stop_requested()) platform::end_as_console_stop();
  return 0;
}

int serve(const MountRequest& request, std::ostream& out) {
  std::unique_ptr<Pool> pool = open_pool(request);
  Pool& served = *pool;
  // Versions 6 and 7 serve folders, file IDs, attributes and times.
  // Version 7 stages every change: a writeback mount commits them later
  // (at fsync, unmount or the timer), the default mode before it answers,
  // in rounds that concurrent callbacks share.
  served.defer_commits = served.geometry->group_journal && served.writable;
  std::unique_ptr<MountContext> context = create_mount_context(std::move(pool), served.tree());
  context->group_commits = served.defer_commits && !request.options.writeback;
  context->host_awaits_changes = fsp::host_awaits_changes();
  context->keeps_access_times = served.posix() && served.writable;
  context->permission_bits_decide = served.posix() && fsp::host_checks_permission_bits();
  std::unique_ptr<CommitTimer> timer = start_commit_timer(served, request.options);
  // From here a stop request can no longer end the process, or the file
  // system's threads, midway: it is remembered, and start-up ends in order.
  platform::catch_console_stop_requests();
  const auto stopping = [&context] { return platform::console_stop_requested() || context->unmounted.load(); };
  std::unique_ptr<fsp::FileSystem> file_system = start_file_system(*context, request);
  wait_until_answered(request.drive, file_system, stopping);
  if (stopping()) return stop_before_ready(file_system, context, timer);
  platform::SessionEventOwner event;
  publish_event(event, request.drive, file_system);
  watch_for_unmount(*context, event);
  platform::install_console_control_handler(event);
  ControlServicePtr control = start_control_service(*context, request, out);
  out << "Teskar mounted at " << request.drive << ". Press Ctrl+C to unmount.\n"
      << "Mount point: " << platform::utf8_of(mount_folder(request.drive)) << "\n";
  report_missing_members(served, out);
  out << std::flush;
  const platform::Status waited = event.wait();
  platform::remove_console_control_handler();
  stop_control_service(control);
  take_down(file_system);
  timer.reset();
  const bool committed = commit_at_unmount(served);
  event.close();
  context.reset();
  return waited.ok() && committed ? 0 : 1;
}

}  // namespace

std::optional<MountRequest> parse_mount_request(const std::vector<std::string>& args, std::size_t min_images) {
  const std::size_t n = args.size() + 1;
  const std::size_t min_args = kFixedArgs + min_images;
  if (args.empty()) return std::nullopt;
  if (std::optional<RawMountRequest> raw = parse_raw_mount_request(args)) {
    MountRequest request;
    request.mode = MountMode::Raw;
    request.drive = raw->drive;
    request.raw = std::move(*raw);
    return request;
  }
  for (const Option& option : kOptions) {
    if (args[0] == option.text && n >= min_args + 1 && n <= kMaxArgs + 1) return request_from(option.mode, args, 1);
  }
  if (n >= min_args && n <= kMaxArgs && args[0].rfind("--", 0) != 0) return request_from(MountMode::Default, args, 0);
  return std::nullopt;
}

bool is_drive_argument(const std::string& drive) { return drive.size() == 2 && drive[1] == ':'; }


namespace {

// Takes a leading "--degraded" off `args`; whether there was one.
bool take_degraded_flag(std::vector<std::string>& args) {
  if (args.empty() || args[0] != kDegradedFlag) return false;
  args.erase(args.begin());
  return true;
}

// When a complete open of `request` failed because members are missing, the
// line that says how to serve the rest: a degraded open is tried (it writes
// nothing) and the hint given only when it succeeds without some member.
std::optional<std::string> degraded_hint(const MountRequest& request) {
  if (request.options.degraded) return std::nullopt;
  try {
    const std::optional<std::uint32_t> version = version_to_open(request);
    if (!version || *version < 4) return std::nullopt;
    const std::unique_ptr<Pool> pool = open_degraded(request, version);
    const std::size_t missing = missing_members(*pool).size();
    if (missing == 0) return std::nullopt;
    return std::to_string(missing) + " of " + std::to_string(pool->member_count()) +
           " members are missing; --degraded (or -o degraded) serves the files of the members present, read-only";
  } catch (const std::exception&) {
    return std::nullopt;  // the pool is not only incomplete: the first message says what is wrong
  }
}

// The options of a leading "-o OPTIONS", and the arguments after them.
struct OptionsPrefix {
  MountOptions options;
  std::vector<std::string> rest;
  std::optional<std::string> unknown;  // the first option not understood
};

OptionsPrefix split_options(const std::vector<std::string>& args) {
  OptionsPrefix prefix;
  const bool given = args.size() >= 2 && args[0] == kOptionsFlag;
  if (given) prefix.unknown = apply_mount_options(args[1], prefix.options);
  prefix.rest.assign(args.begin() + (given ? 2 : 0), args.end());
  return prefix;
}

// What is wrong with the mount point of `request`; nothing when it will do.
// A dead mount of this file system on the folder (its server was killed) is
// detached first, whether the folder is a drive letter's or any other. A
// folder that is a live mount point is left to the set-mount-point step,
// which refuses it as busy.
std::optional<std::string> mount_point_problem(const MountRequest& request) {
  const bool folder_given = is_folder_argument(request.drive);
  if (!folder_given && !is_drive_argument(request.drive)) return kDriveMessage;
  const std::filesystem::path folder = mount_folder(request.drive);
  platform::detach_dead_teskar_mount(folder);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    if (!folder_given) return std::nullopt;  // a drive letter's folder is made when missing
    return "Mount point folder does not exist: " + request.drive + "\n";
  }
  if (!folder_given && platform::is_mount_point(folder)) return std::nullopt;
  // Mounting over files would hide them until the unmount.
  if (!std::filesystem::is_empty(folder, ec) || ec) {
    return "Mount point folder is not empty: " + (folder_given ? request.drive : platform::utf8_of(folder)) + "\n";
  }
  return std::nullopt;
}

}  // namespace

int run(const std::vector<std::string>& given, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args = given;
  const bool degraded = take_degraded_flag(args);
  OptionsPrefix prefix = split_options(args);
  if (degraded) {
    prefix.options.degraded = true;
    prefix.options.read_only = true;
  }
  if (prefix.unknown) {
    err << "Unknown mount option: " << *prefix.unknown << "\n";
    return 2;
  }
  std::optional<MountRequest> request = parse_mount_request(prefix.rest, prefix.options.degraded ? 1 : 2);
  if (!request) {
    err << kUsage;
    return 2;
  }
  request->options = prefix.options;
  std::vector<std::string> images;
  for (const std::filesystem::path& image : request->images) images.push_back(platform::utf8_of(image));
  if (!tools::report_member_path_problem(images, kUsage, err)) return 2;
  if (const std::optional<std::string> problem = mount_point_problem(*request)) {
    err << *problem;
    return 2;
  }
  try {
    return serve(*request, out);
  } catch (const std::exception& e) {
    err << "teskar-mount: " << e.what() << "\n";
    if (const std::optional<std::string> hint = degraded_hint(*request)) err << "teskar-mount: " << *hint << "\n";
    return 1;
  }
}

}  // namespace teskar::mount
