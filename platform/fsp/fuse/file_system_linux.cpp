// The file-system object hosted on libfuse3's low-level API: create is
// fuse_session_new, the mount point is the drive letter's folder, the
// dispatcher is FUSE's multi-threaded loop on a thread of its own.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/base/mount_info.h"
#include "platform/base/unicode.h"
#include "platform/files/text_record.h"
#include "platform/fsp/file_system.h"
#include "platform/fsp/fuse/fuse_hidden_files_linux.h"
#include "platform/fsp/fuse/fuse_operations_linux.h"
#include "platform/mount/dead_mount.h"
#include "platform/session/drive_table.h"

namespace teskar::fsp {
namespace {

// What programs size their buffers by (st_blksize): a 1 MiB copy buffer
// becomes one 1 MiB write request and one commit.
constexpr blksize_t kProgramBlockSize = 1024 * 1024;
constexpr const char* kReadAheadKilobytes = "1024";

// The options the mount is made with. A comma or backslash in the source
// name is escaped, as FUSE's option parser expects.
std::string fuse_mount_options(const VolumeParams& params, const HostOptions& host_options) {
  std::string fsname;
  for (char c : host_options.fsname.empty() ? std::string("teskar") : host_options.fsname) {
    if (c == ',' || c == '\\') fsname += '\\';
    fsname += c;
  }
  std::string options = "fsname=" + fsname + ",subtype=teskar,default_permissions";
  if (params.read_only_volume) options += ",ro";
  if (host_options.allow_other) options += ",allow_other";
  if (host_options.no_exec) options += ",noexec";
  if (host_options.no_suid) options += ",nosuid";
  if (host_options.no_dev) options += ",nodev";
  return options;
}

std::optional<char> drive_letter_of(std::u16string_view mount_point) {
  if (mount_point.size() != 2 || mount_point[1] != u':') return std::nullopt;
  const char16_t c = mount_point[0];
  if (c >= u'a' && c <= u'z') return static_cast<char>(c - u'a' + 'A');
  if (c >= u'A' && c <= u'Z') return static_cast<char>(c);
  return std::nullopt;
}

std::string read_mount_table() { return platform::read_own_mount_table().value_or(""); }

// The folder of `mount_point`: a drive letter's folder (created when
// missing), or an absolute folder as given.
std::optional<std::filesystem::path> mount_folder_of(std::u16string_view mount_point) {
  if (const std::optional<char> letter = drive_letter_of(mount_point)) {
    const std::filesystem::path folder = platform::drive_folder(*letter);
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    return folder;
  }
  if (mount_point.empty() || mount_point[0] != u'/') return std::nullopt;
  const std::optional<std::string> folder = platform::utf16_to_utf8(mount_point);
  if (!folder) return std::nullopt;
  std::filesystem::path path(*folder);
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();  // "/mnt/pool/"
  return path;
}

// Reads arrive in requests as large as the mount's read-ahead, which the
// kernel sets to 128 KiB; 1 MiB doubles the speed of large reads. Best
// effort: only root may change it, and nothing depends on it.
void raise_read_ahead(const std::string& mount_point) {
  const std::optional<std::string> device = platform::device_of_mount_point(read_mount_table(), mount_point);
  if (!device) return;
  std::ofstream setting("/sys/class/bdi/" + *device + "/read_ahead_kb");
  setting << kReadAheadKilobytes;
}

// FUSE's loop waits for its workers to finish on a semaphore, which a
// signal interrupts; the loop then sees its exit flag and ends. The wake-up
// signal does nothing else, and asks nothing of the mount, so stopping needs
// no request to reach it (none can once the mount is gone, and another file
// system may since have been mounted over the folder).
constexpr int kWakeSignal = SIGUSR2;
constexpr auto kWakeInterval = std::chrono::milliseconds(20);
constexpr auto kReleaseWait = std::chrono::seconds(2);

void ignore_wake(int) {}

void install_wake_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = ignore_wake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait must return
    sigaction(kWakeSignal, &action, nullptr);
  });
}

// Makes `folder` ready to be mounted on: 0, or the error that forbids it.
// A dead mount of this file system (its server was killed) is detached
// first; a folder that is a live mount point is busy, and nothing is mounted
// over it.
int prepare_mount_folder(const std::string& folder) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string table = read_mount_table();
    if (!platform::device_of_mount_point(table, folder)) return 0;
    if (!platform::is_dead_teskar_mount(table, folder)) return EBUSY;
    platform::detach_mount(folder);
  }
  return EBUSY;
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

thread_local int last_error = 0;

NtStatus failed_with(int error, NtStatus status) {
  last_error = error;
  return status;
}

// Files an earlier mount left hidden that cannot be removed now are only
// garbage: the mount serves, and the next one tries again. The log says why.
void report_leftovers_kept(NtStatus status) {
  std::fprintf(stderr,
               "teskar-mount: files an earlier mount left hidden could not all be removed (NTSTATUS 0x%08X); "
               "the next mount tries again\n",
               static_cast<unsigned>(status));
  std::fflush(stderr);
}

}  // namespace

struct FileSystem::Host {
  FuseBinding binding;
  fuse_session* session = nullptr;
  fuse_loop_config* loop_config = nullptr;
  std::string mount_point;  // the folder, as the mount table names it
  bool mounted = false;
  std::thread dispatcher;
  std::atomic<bool> stop_requested = false;

  std::mutex loop_mutex;
  std::condition_variable loop_changed;
  bool loop_ended = false;  // guarded by loop_mutex

  ~Host() {
    if (session != nullptr) fuse_session_destroy(session);
    if (loop_config != nullptr) fuse_loop_cfg_destroy(loop_config);
  }

  void run_loop() {
    fuse_session_loop_mt(session, loop_config);
    {
      const std::lock_guard<std::mutex> guard(loop_mutex);
      loop_ended = true;
      loop_changed.notify_all();
    }
    FileSystem& fs = *binding.file_system;
    if (fs.interface().dispatcher_stopped != nullptr) fs.interface().dispatcher_stopped(fs, stop_requested.load());
  }

  // Has the kernel send every written page it still holds, while the loop
  // still serves the requests that carry them. Best effort: a mount that
  // is already gone holds nothing.
  void write_back_cached_pages() {
    {
      const std::lock_guard<std::mutex> guard(loop_mutex);
      if (loop_ended || !mounted) return;
    }
    const std::unordered_set<fuse_request::OpenHandle*> before = open_handles();
    const int folder = ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    ::syncfs(folder);
    ::close(folder);
    // The kernel releases the folder's handle after close returns; a release
    // still on its way when the loop ends would never be answered.
    for (auto waited = std::chrono::milliseconds(0); waited < kReleaseWait && has_handle_beyond(before);
         waited += kWakeInterval) {
      std::this_thread::sleep_for(kWakeInterval);
    }
  }

  std::unordered_set<fuse_request::OpenHandle*> open_handles() {
    const std::lock_guard<std::mutex> guard(binding.handles_mutex);
    return binding.open_handles;
  }

  bool has_handle_beyond(const std::unordered_set<fuse_request::OpenHandle*>& known) {
    const std::lock_guard<std::mutex> guard(binding.handles_mutex);
    for (fuse_request::OpenHandle* handle : binding.open_handles) {
      if (!known.contains(handle)) return true;
    }
    return false;
  }

  // Wakes the loop until it has ended.
  void wait_for_loop() {
    std::unique_lock<std::mutex> lock(loop_mutex);
    while (!loop_ended) {
      pthread_kill(dispatcher.native_handle(), kWakeSignal);
      loop_changed.wait_for(lock, kWakeInterval);
    }
  }
};

int last_system_error() { return last_error; }

bool host_awaits_changes() { return true; }

bool host_checks_permission_bits() { return true; }

NtStatus load_platform() {
  last_error = 0;
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return failed_with(errno, kStatusNotSupported);
  ::close(device);
  return fuse_version() >= FUSE_MAKE_VERSION(3, 12) ? kStatusSuccess : kStatusNotSupported;
}

NtStatus make_security_descriptor(std::string_view sddl, std::vector<std::uint8_t>& descriptor) {
  if (sddl.empty()) return kStatusInvalidParameter;
  descriptor.assign(sddl.begin(), sddl.end());
  return kStatusSuccess;
}

void FileSystem::HostDeleter::operator()(Host* host) const { delete host; }

NtStatus FileSystem::attach_host(const VolumeParams& params, const HostOptions& host_options) {
  last_error = 0;
  auto host = std::make_unique<Host>();
  host->binding.file_system = this;
  host->binding.stat_defaults = {::getuid(), ::getgid(), kProgramBlockSize};
  host->binding.block_size = std::uint32_t{params.sector_size} * params.sectors_per_allocation_unit;
  host->binding.max_name_length = params.max_component_length;
  host->binding.writeback = host_options.writeback && !params.read_only_volume;
  host->binding.posix = params.posix_metadata;
  std::string options = fuse_mount_options(params, host_options);
  std::string program = "teskar", option_flag = "-o", debug_flag = "-d";
  char* argv[] = {program.data(), option_flag.data(), options.data(), debug_flag.data(), nullptr};
  // TESKAR_TEST_FUSE_DEBUG = "1" has libfuse print every request it
  // receives to standard error, so tests can count what an operation costs.
  const char* debug = std::getenv("TESKAR_TEST_FUSE_DEBUG");
  const int argc = debug != nullptr && std::string_view(debug) == "1" ? 4 : 3;
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  const fuse_lowlevel_ops operations = make_fuse_operations();
  host->session = fuse_session_new(&args, &operations, sizeof operations, &host->binding);
  fuse_opt_free_args(&args);
  if (host->session == nullptr) return kStatusUnsuccessful;
  host->binding.session = host->session;
  host_.reset(host.release());
  return kStatusSuccess;
}

NtStatus FileSystem::set_mount_point(std::u16string_view mount_point) {
  last_error = 0;
  const std::optional<std::filesystem::path> mount_folder = mount_folder_of(mount_point);
  if (!host_ || host_->mounted || !mount_folder) return kStatusInvalidParameter;
  const std::filesystem::path& folder = *mount_folder;
  std::error_code ec;
  // Resolved through its parent only: the folder itself may be a dead
  // mount, which cannot be looked at; once mounted, looking at it would wait
  // for the dispatcher.
  const std::filesystem::path parent = std::filesystem::weakly_canonical(folder.parent_path(), ec);
  const std::string resolved = ec ? folder.string() : (parent / folder.filename()).string();
  if (const int busy = prepare_mount_folder(resolved); busy != 0) return failed_with(busy, kStatusUnsuccessful);
  if (!std::filesystem::is_directory(folder, ec)) {
    return failed_with(ec ? ec.value() : ENOTDIR, kStatusUnsuccessful);
  }
  if (const NtStatus swept = remove_hidden_leftovers(*this); !is_success(swept)) report_leftovers_kept(swept);
  errno = 0;
  if (fuse_session_mount(host_->session, folder.c_str()) != 0) return failed_with(errno, kStatusUnsuccessful);
  host_->mount_point = resolved;
  host_->mounted = true;
  raise_read_ahead(host_->mount_point);
  return kStatusSuccess;
}

NtStatus FileSystem::start_dispatcher(std::uint32_t thread_count) {
  if (!host_ || !host_->mounted || host_->dispatcher.joinable()) return kStatusInvalidParameter;
  if (host_->loop_config == nullptr) host_->loop_config = fuse_loop_cfg_create();
  if (host_->loop_config == nullptr) return kStatusInsufficientResources;
  if (thread_count != 0) fuse_loop_cfg_set_max_threads(host_->loop_config, thread_count);
  host_->loop_ended = false;
  host_->stop_requested = false;
  install_wake_handler();
  try {
    with_console_signals_blocked([&] { host_->dispatcher = std::thread([host = host_.get()] { host->run_loop(); }); });
  } catch (const std::system_error&) {
    return kStatusInsufficientResources;
  }
  return kStatusSuccess;
}

void FileSystem::stop_dispatcher() {
  if (!host_ || !host_->dispatcher.joinable()) return;
  if (host_->binding.writeback) host_->write_back_cached_pages();
  host_->stop_requested = true;
  fuse_session_exit(host_->session);
  host_->wait_for_loop();
  host_->dispatcher.join();
  close_open_handles(host_->binding);
}

void FileSystem::remove_mount_point() {
  if (!host_ || !host_->mounted) return;
  fuse_session_unmount(host_->session);
  host_->mounted = false;
}

}  // namespace teskar::fsp
