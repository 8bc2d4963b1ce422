// A stand-in for winfsp-x64.dll, for testing teskar-mount.exe where WinFsp's
// driver cannot run. It exports the entry points the host binds, keeps the
// callback table it is given, and once the dispatcher starts calls the
// table on a thread of its own the way WinFsp's dispatcher would for a
// short session of a program: create and write a file, open and read it,
// shorten and rename it, make a folder, delete a file in it through cleanup,
// list the root, ask for the volume. It writes one line per call, with the
// status in hex, to the file TESKAR_WINFSP_DOUBLE_LOG names, then sets the
// mount's event ("Local\Teskar.Mount." + the mount point's letter) once the
// mount has made it, which stops the mount as teskarctl unmount would.
// When TESKAR_WINFSP_DOUBLE_HOLD names a file, the mount keeps serving until
// that file exists (a minute at most), so that a test can talk to it.
// TESKAR_WINFSP_DOUBLE_FAIL, "create:<status>" or "mount:<status>" (the
// status in hex), has FspFileSystemCreate or FspFileSystemSetMountPoint
// fail with that status.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsp/winfsp/winfsp_abi.h"

using namespace teskar::winfsp;

namespace {

struct Double {
  FSP_FILE_SYSTEM file_system{};  // first: WinFsp hands out a pointer to it
  FSP_FSCTL_VOLUME_PARAMS params{};
  std::wstring mount_point;
  std::thread dispatcher;
};

Double* of(FSP_FILE_SYSTEM* fs) { return reinterpret_cast<Double*>(fs); }

// The status TESKAR_WINFSP_DOUBLE_FAIL has `call` fail with; 0 when it
// names another call or none.
NTSTATUS asked_failure(const char* call) {
  const char* asked = std::getenv("TESKAR_WINFSP_DOUBLE_FAIL");
  const std::size_t length = std::strlen(call);
  if (asked == nullptr || std::strncmp(asked, call, length) != 0 || asked[length] != ':') return 0;
  return static_cast<NTSTATUS>(std::strtoul(asked + length + 1, nullptr, 16));
}

class Log {
 public:
  Log() {
    const char* path = std::getenv("TESKAR_WINFSP_DOUBLE_LOG");
    file_ = path != nullptr ? std::fopen(path, "w") : nullptr;
  }
  ~Log() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void line(const std::string& text) {
    if (file_ == nullptr) return;
    std::fprintf(file_, "%s\n", text.c_str());
    std::fflush(file_);
  }
  static std::string hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(status));
    return text;
  }

 private:
  std::FILE* file_;
};

constexpr UINT32 kNonDirectoryFile = 0x40, kDirectoryFile = 0x01;
constexpr UINT32 kReadWrite = 0x0012019F, kDelete = 0x00010000;
constexpr ULONG kCleanupDelete = 0x01;

std::string narrow(const WCHAR* name, std::size_t units) {
  std::string text;
  for (std::size_t i = 0; i < units; ++i) text.push_back(name[i] < 0x80 ? static_cast<char>(name[i]) : '?');
  return text;
}

// The names in a ReadDirectory buffer, space-separated.
std::string listed_names(const std::vector<UINT8>& buffer, ULONG filled) {
  std::string names;
  for (ULONG at = 0; at + sizeof(FSP_FSCTL_DIR_INFO) <= filled;) {
    const auto* info = reinterpret_cast<const FSP_FSCTL_DIR_INFO*>(buffer.data() + at);
    if (info->Size == 0) break;
    const auto* name = reinterpret_cast<const WCHAR*>(buffer.data() + at + sizeof(FSP_FSCTL_DIR_INFO));
    names += " " + narrow(name, (info->Size - sizeof(FSP_FSCTL_DIR_INFO)) / sizeof(WCHAR));
    at += (info->Size + 7u) & ~7u;
  }
  return names;
}

void run_session(FSP_FILE_SYSTEM* fs) {
  const FSP_FILE_SYSTEM_INTERFACE& table = *fs->Interface;
  Log log;
  FSP_FSCTL_FILE_INFO info{};
  PVOID file = nullptr;
  ULONG done = 0;
  WCHAR hello[] = L"\\hello.txt", greeting[] = L"\\greeting.txt", docs[] = L"\\docs", gone[] = L"\\docs\\gone.txt",
        root[] = L"\\";

  NTSTATUS s = table.Create(fs, hello, kNonDirectoryFile, kReadWrite, FILE_ATTRIBUTE_NORMAL, nullptr, 0, &file, &info);
  log.line("create " + Log::hex(s));
  char text[] = "hello world";
  s = table.Write(fs, file, text, 0, 11, FALSE, FALSE, &done, &info);
  log.line("write " + Log::hex(s) + " " + std::to_string(done) + " size=" + std::to_string(info.FileSize));
  table.Cleanup(fs, file, hello, 0);
  table.Close(fs, file);

  s = table.Open(fs, hello, kNonDirectoryFile, kReadWrite | kDelete, &file, &info);
  log.line("open " + Log::hex(s) + " size=" + std::to_string(info.FileSize));
  char back[64] = {};
  s = table.Read(fs, file, back, 0, sizeof back, &done);
  log.line("read " + Log::hex(s) + " " + std::string(back, done));
  s = table.SetFileSize(fs, file, 5, FALSE, &info);
  log.line("set-size " + Log::hex(s) + " size=" + std::to_string(info.FileSize));
  s = table.SetBasicInfo(fs, file, FILE_ATTRIBUTE_READONLY, 0, 0, 0, 0, &info);
  log.line("set-basic " + Log::hex(s) + " attributes=" + std::to_string(info.FileAttributes));
  s = table.Rename(fs, file, hello, greeting, FALSE);
  log.line("rename " + Log::hex(s));
  table.Cleanup(fs, file, greeting, 0);
  table.Close(fs, file);

  s = table.Create(fs, docs, kDirectoryFile, kReadWrite, FILE_ATTRIBUTE_DIRECTORY, nullptr, 0, &file, &info);
  log.line("mkdir " + Log::hex(s));
  table.Cleanup(fs, file, docs, 0);
  table.Close(fs, file);
  s = table.Create(fs, gone, kNonDirectoryFile, kReadWrite, FILE_ATTRIBUTE_NORMAL, nullptr, 0, &file, &info);
  table.Cleanup(fs, file, gone, 0);
  table.Close(fs, file);
  s = table.Open(fs, gone, kNonDirectoryFile, kDelete, &file, &info);
  const NTSTATUS can = table.CanDelete(fs, file, gone);
  table.Cleanup(fs, file, gone, kCleanupDelete);
  table.Close(fs, file);
  log.line("delete " + Log::hex(s) + " " + Log::hex(can));

  s = table.Open(fs, root, kDirectoryFile, kReadWrite, &file, &info);
  std::vector<UINT8> buffer(4096);
  s = table.ReadDirectory(fs, file, nullptr, nullptr, buffer.data(), static_cast<ULONG>(buffer.size()), &done);
  log.line("list " + Log::hex(s) + listed_names(buffer, done));
  table.Cleanup(fs, file, root, 0);
  table.Close(fs, file);

  FSP_FSCTL_VOLUME_INFO volume{};
  s = table.GetVolumeInfo(fs, &volume);
  log.line("volume " + Log::hex(s) + (volume.TotalSize > 0 && volume.FreeSize <= volume.TotalSize ? " sized" : " empty"));
}

// Waits until the file TESKAR_WINFSP_DOUBLE_HOLD names exists, if it names
// one, for a minute at most.
void hold() {
  const wchar_t* path = _wgetenv(L"TESKAR_WINFSP_DOUBLE_HOLD");
  if (path == nullptr) return;
  for (int attempt = 0; attempt < 1200 && ::GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES; ++attempt) {
    ::Sleep(50);
  }
}

// Waits for the mount's event, then sets it: the mount then shuts down.
void stop_mount(const std::wstring& mount_point) {
  hold();
  const std::wstring name = L"Local\\Teskar.Mount." + mount_point.substr(0, 1);
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (const HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
      ::SetEvent(event);
      ::CloseHandle(event);
      return;
    }
    ::Sleep(50);
  }
}

}  // namespace

extern "C" {

__declspec(dllexport) NTSTATUS FspFileSystemCreate(PWSTR DevicePath, const FSP_FSCTL_VOLUME_PARAMS* VolumeParams,
                                                   const FSP_FILE_SYSTEM_INTERFACE* Interface,
                                                   FSP_FILE_SYSTEM** PFileSystem) {
  if (std::wcscmp(DevicePath, L"WinFsp.Disk") != 0 || VolumeParams->Version != sizeof(FSP_FSCTL_VOLUME_PARAMS)) {
    return static_cast<NTSTATUS>(0xC000000D);  // STATUS_INVALID_PARAMETER
  }
  if (const NTSTATUS failure = asked_failure("create")) return failure;
  auto* created = new Double;
  created->params = *VolumeParams;
  created->file_system.Interface = Interface;
  *PFileSystem = &created->file_system;
  return 0;
}

__declspec(dllexport) VOID FspFileSystemDelete(FSP_FILE_SYSTEM* FileSystem) { delete of(FileSystem); }

__declspec(dllexport) NTSTATUS FspFileSystemSetMountPoint(FSP_FILE_SYSTEM* FileSystem, PWSTR MountPoint) {
  if (const NTSTATUS failure = asked_failure("mount")) return failure;
  of(FileSystem)->mount_point = MountPoint;
  return 0;
}

__declspec(dllexport) VOID FspFileSystemRemoveMountPoint(FSP_FILE_SYSTEM* FileSystem) {
  of(FileSystem)->mount_point.clear();
}

__declspec(dllexport) NTSTATUS FspFileSystemStartDispatcher(FSP_FILE_SYSTEM* FileSystem, ULONG) {
  Double* d = of(FileSystem);
  d->dispatcher = std::thread([FileSystem, d] {
    run_session(FileSystem);
    stop_mount(d->mount_point);
  });
  return 0;
}

__declspec(dllexport) VOID FspFileSystemStopDispatcher(FSP_FILE_SYSTEM* FileSystem) {
  Double* d = of(FileSystem);
  if (d->dispatcher.joinable()) d->dispatcher.join();
  if (FileSystem->Interface->DispatcherStopped != nullptr) FileSystem->Interface->DispatcherStopped(FileSystem, TRUE);
}

}  // extern "C"
