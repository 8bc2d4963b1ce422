// The file-system object hosted on libfuse3's high-level API: create is
// fuse_new, the mount point is the drive letter's folder, the dispatcher is
// FUSE's multi-threaded loop on a thread of its own.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/drive_table.h"
#include "platform/fsp/file_system.h"
#include "platform/fsp/fuse_operations_linux.h"
#include "platform/mount_info.h"

namespace teskar::fsp {
namespace {

// What programs size their buffers by (st_blksize): a 1 MiB copy buffer
// becomes one 1 MiB write request and one commit.
constexpr blksize_t kProgramBlockSize = 1024 * 1024;
constexpr const char* kReadAheadKilobytes = "1024";

std::optional<char> drive_letter_of(std::u16string_view mount_point) {
  if (mount_point.size() != 2 || mount_point[1] != u':') return std::nullopt;
  const char16_t c = mount_point[0];
  if (c >= u'a' && c <= u'z') return static_cast<char>(c - u'a' + 'A');
  if (c >= u'A' && c <= u'Z') return static_cast<char>(c);
  return std::nullopt;
}

// Reads arrive in requests as large as the mount's read-ahead, which the
// kernel sets to 128 KiB; 1 MiB doubles the speed of large reads. Best
// effort: only root may change it, and nothing depends on it.
void raise_read_ahead(const std::string& mount_point) {
  std::ifstream table("/proc/self/mountinfo");
  std::ostringstream text;
  text << table.rdbuf();
  const std::optional<std::string> device = platform::device_of_mount_point(text.str(), mount_point);
  if (!device) return;
  std::ofstream setting("/sys/class/bdi/" + *device + "/read_ahead_kb");
  setting << kReadAheadKilobytes;
}

// FUSE's loop looks at its exit flag only when a request ends, so stopping
// it takes one more request: a statfs of the mount's root (`root`, a path
// descriptor of it, is duplicated so that the request reaches this mount even
// when another one was stacked on the folder since). The request is made on
// a thread of its own, since the loop may end before it is served (another
// request can end it, or a worker that read it is cancelled with it); the
// thread then waits until the unmount fails the request.
void wake_dispatcher(int root, const std::string& mount_point) {
  const int own = root >= 0 ? ::fcntl(root, F_DUPFD_CLOEXEC, 0) : -1;
  const auto request = [own, mount_point] {
    struct statvfs ignored;
    if (own >= 0) {
      ::fstatvfs(own, &ignored);
      ::close(own);
    } else {
      ::statvfs(mount_point.c_str(), &ignored);
    }
  };
  try {
    std::thread(request).detach();
  } catch (const std::system_error&) {
    request();  // no thread to spare: ask from here
  }
}

// Runs `start` with the console signals blocked, so that threads it starts
// (and theirs) leave those signals to the main thread.
template <typename Start>
void with_console_signals_blocked(Start&& start) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&blocked, signal);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  try {
    start();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

struct FileSystem::Host {
  FuseBinding binding;
  fuse* session = nullptr;
  fuse_loop_config* loop_config = nullptr;
  std::string mount_point;  // the folder, as the mount table names it
  bool mounted = false;
  int root = -1;  // a path descriptor of the mount's root while mounted
  std::thread dispatcher;

  std::mutex loop_mutex;
  std::condition_variable loop_changed;
  bool loop_ended = false;  // guarded by loop_mutex

  ~Host() {
    if (session != nullptr) fuse_destroy(session);
    if (loop_config != nullptr) fuse_loop_cfg_destroy(loop_config);
  }

  void run_loop() {
    fuse_loop_mt(session, loop_config);
    const std::lock_guard<std::mutex> guard(loop_mutex);
    loop_ended = true;
    loop_changed.notify_all();
  }
};

NtStatus load_platform() {
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return kStatusNotSupported;
  ::close(device);
  return fuse_version() >= FUSE_MAKE_VERSION(3, 12) ? kStatusSuccess : kStatusNotSupported;
}

NtStatus make_security_descriptor(std::string_view sddl, std::vector<std::uint8_t>& descriptor) {
  if (sddl.empty()) return kStatusInvalidParameter;
  descriptor.assign(sddl.begin(), sddl.end());
  return kStatusSuccess;
}

FileSystem::FileSystem(const FileSystemInterface& interface) : interface_(interface) {}

FileSystem::~FileSystem() {
  if (!host_) return;
  stop_dispatcher();
  remove_mount_point();
}

NtStatus FileSystem::create(std::u16string_view device_path, const VolumeParams& params,
                            const FileSystemInterface& interface, std::unique_ptr<FileSystem>& file_system,
                            const HostOptions& host_options) {
  file_system.reset();
  if (device_path != kDiskDevicePath || params.version != kVolumeParamsVersion || params.sector_size == 0 ||
      params.sectors_per_allocation_unit == 0) {
    return kStatusInvalidParameter;
  }
  auto created = std::make_unique<FileSystem>(interface);
  auto host = std::make_unique<Host>();
  host->binding = {created.get(),
                   {::getuid(), ::getgid(), kProgramBlockSize},
                   std::uint32_t{params.sector_size} * params.sectors_per_allocation_unit,
                   params.max_component_length};
  std::string options = "fsname=teskar,subtype=teskar,default_permissions";
  if (params.read_only_volume) options += ",ro";
  if (host_options.allow_other) options += ",allow_other";
  std::string program = "teskar", option_flag = "-o";
  char* argv[] = {program.data(), option_flag.data(), options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  const fuse_operations operations = make_fuse_operations();
  host->session = fuse_new(&args, &operations, sizeof operations, &host->binding);
  fuse_opt_free_args(&args);
  if (host->session == nullptr) return kStatusUnsuccessful;
  created->host_ = std::move(host);
  file_system = std::move(created);
  return kStatusSuccess;
}

NtStatus FileSystem::set_mount_point(std::u16string_view mount_point) {
  const std::optional<char> letter = drive_letter_of(mount_point);
  if (!host_ || host_->mounted || !letter) return kStatusInvalidParameter;
  const std::filesystem::path folder = platform::drive_folder(*letter);
  std::error_code ec;
  std::filesystem::create_directory(folder, ec);
  if (!std::filesystem::is_directory(folder, ec)) return kStatusUnsuccessful;
  // Resolved now: once mounted, looking at the folder waits for the dispatcher.
  const std::string resolved = std::filesystem::weakly_canonical(folder, ec).string();
  if (fuse_mount(host_->session, folder.c_str()) != 0) return kStatusUnsuccessful;
  host_->mount_point = resolved.empty() ? folder.string() : resolved;
  host_->mounted = true;
  // A path descriptor asks nothing of the file system, so it opens before
  // the dispatcher runs.
  host_->root = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  raise_read_ahead(host_->mount_point);
  return kStatusSuccess;
}

NtStatus FileSystem::start_dispatcher(std::uint32_t thread_count) {
  if (!host_ || !host_->mounted || host_->dispatcher.joinable()) return kStatusInvalidParameter;
  if (host_->loop_config == nullptr) host_->loop_config = fuse_loop_cfg_create();
  if (host_->loop_config == nullptr) return kStatusInsufficientResources;
  if (thread_count != 0) fuse_loop_cfg_set_max_threads(host_->loop_config, thread_count);
  host_->loop_ended = false;
  try {
    with_console_signals_blocked([&] { host_->dispatcher = std::thread([host = host_.get()] { host->run_loop(); }); });
  } catch (const std::system_error&) {
    return kStatusInsufficientResources;
  }
  return kStatusSuccess;
}

void FileSystem::stop_dispatcher() {
  if (!host_ || !host_->dispatcher.joinable()) return;
  fuse_exit(host_->session);
  wake_dispatcher(host_->root, host_->mount_point);
  std::unique_lock<std::mutex> lock(host_->loop_mutex);
  host_->loop_changed.wait(lock, [&] { return host_->loop_ended; });
  lock.unlock();
  host_->dispatcher.join();
}

void FileSystem::remove_mount_point() {
  if (!host_ || !host_->mounted) return;
  if (host_->root >= 0) ::close(host_->root);
  host_->root = -1;
  fuse_unmount(host_->session);
  host_->mounted = false;
}

}  // namespace teskar::fsp
