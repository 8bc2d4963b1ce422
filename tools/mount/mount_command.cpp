#include "tools/mount/mount_command.h"

#include <cerrno>
#include <exception>

#include "lib/core/error.h"
#include "lib/layout/pool_open.h"
#include "platform/drive_table.h"
#include "platform/session_event_owner.h"
#include "platform/system_error.h"
#include "tools/mount/callbacks.h"
#include "tools/mount/mount_context.h"

namespace teskar::mount {
namespace {

constexpr const char* kUsage = "Usage: teskar-mount <drive-letter:> <member.img> <member.img> [up to 16 members]\n";
constexpr const char* kDriveMessage = "Mount point must be a drive letter, such as P:\n";
constexpr std::size_t kMinArgs = 4;   // program, drive and two images
constexpr std::size_t kMaxArgs = 18;  // program, drive and sixteen images

struct Option {
  const char* text;
  MountMode mode;
};
constexpr Option kOptions[] = {
    {"--images-v6", MountMode::ImagesV6}, {"--images-v5", MountMode::ImagesV5}, {"--images-v4", MountMode::ImagesV4}};

// The request of `args` from `first` on: the drive, then the images.
MountRequest request_from(MountMode mode, const std::vector<std::string>& args, std::size_t first) {
  MountRequest request;
  request.mode = mode;
  request.drive = args[first];
  request.images.assign(args.begin() + static_cast<std::ptrdiff_t>(first) + 1, args.end());
  return request;
}

std::unique_ptr<Pool> open_pool(const MountRequest& request) {
  switch (request.mode) {
    case MountMode::Default:
    case MountMode::ImagesV6:
      return open_v6_images(request.images, PoolAccess::ReadWrite);
    case MountMode::ImagesV5:
      return open_v5_images(request.images, PoolAccess::ReadWrite);
    case MountMode::ImagesV4:
      break;
  }
  return open_v4_images(request.images);
}

bool is_v6(MountMode mode) { return mode == MountMode::Default || mode == MountMode::ImagesV6; }

char upper_letter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

fsp::VolumeParams volume_params() {
  fsp::VolumeParams params;
  params.version = fsp::kVolumeParamsVersion;
  params.sector_size = 4096;
  params.sectors_per_allocation_unit = 1;
  params.max_component_length = 255;
  params.case_sensitive_search = true;
  params.case_preserved_names = true;
  params.unicode_on_disk = true;
  params.um_file_context_is_user_context2 = true;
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
[[noreturn]] void fail_with_system_error(const char* message) {
  const int error = fsp::last_system_error();
  if (error == 0) fail(message);
  throw Error(ErrorCode::Unsupported, message + platform::system_error_suffix(error));
}

// Creates, mounts and starts the file system that serves `context`.
std::unique_ptr<fsp::FileSystem> start_file_system(MountContext& context, const std::string& drive) {
  if (!fsp::is_success(fsp::load_platform())) fail_with_system_error("FUSE library or device is unavailable");
  const fsp::VolumeParams params = volume_params();
  std::unique_ptr<fsp::FileSystem> file_system;
  if (!fsp::is_success(fsp::FileSystem::create(fsp::kDiskDevicePath, params, mount_callbacks(), file_system))) {
    fail("could not create FUSE file system");
  }
  file_system->user_context = &context;
  const std::u16string mount_point{static_cast<char16_t>(static_cast<unsigned char>(drive[0])), u':'};
  if (!fsp::is_success(file_system->set_mount_point(mount_point))) {
    const int error = fsp::last_system_error();
    file_system.reset();
    if (error == 0) fail("could not set mount point");
    throw Error(ErrorCode::Unsupported, "could not set mount point" + platform::system_error_suffix(error));
  }
  if (!fsp::is_success(file_system->start_dispatcher(0))) {
    file_system->remove_mount_point();
    file_system.reset();
    fail("could not start FUSE dispatcher");
  }
  return file_system;
}

// Creates the drive's shutdown event, whose existence tells that the drive
// is ready. Takes the file system down when that fails.
void publish_event(platform::SessionEventOwner& event, char letter, std::unique_ptr<fsp::FileSystem>& file_system) {
  const platform::Status created = platform::SessionEventOwner::create(std::string("Teskar.Mount.") + letter, event);
  if (created.ok()) return;
  take_down(file_system);
  if (created.error == EADDRINUSE) fail("a managed mount already owns that drive letter");
  fail("could not create shutdown event");
}

int serve(const MountRequest& request, std::ostream& out) {
  std::unique_ptr<MountContext> context = create_mount_context(open_pool(request), is_v6(request.mode));
  std::unique_ptr<fsp::FileSystem> file_system = start_file_system(*context, request.drive);
  const char letter = upper_letter(request.drive[0]);
  platform::SessionEventOwner event;
  publish_event(event, letter, file_system);
  watch_for_unmount(*context, event);
  platform::install_console_control_handler(event);
  out << "Teskar mounted at " << request.drive << ". Press Ctrl+C to unmount.\n"
      << "Mount point: " << platform::drive_folder(letter).string() << "\n"
      << std::flush;
  const platform::Status waited = event.wait();
  platform::remove_console_control_handler();
  take_down(file_system);
  event.close();
  context.reset();
  return waited.ok() ? 0 : 1;
}

}  // namespace

std::optional<MountRequest> parse_mount_request(const std::vector<std::string>& args) {
  const std::size_t n = args.size() + 1;
  if (args.empty()) return std::nullopt;
  for (const Option& option : kOptions) {
    if (args[0] == option.text && n >= kMinArgs + 1 && n <= kMaxArgs + 1) return request_from(option.mode, args, 1);
  }
  if (n >= kMinArgs && n <= kMaxArgs && args[0].rfind("--", 0) != 0) return request_from(MountMode::Default, args, 0);
  return std::nullopt;
}

bool is_drive_argument(const std::string& drive) { return drive.size() == 2 && drive[1] == ':'; }

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::optional<MountRequest> request = parse_mount_request(args);
  if (!request) {
    err << kUsage;
    return 2;
  }
  if (!is_drive_argument(request->drive)) {
    err << kDriveMessage;
    return 2;
  }
  try {
    return serve(*request, out);
  } catch (const std::exception& e) {
    err << "teskar-mount: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace teskar::mount
