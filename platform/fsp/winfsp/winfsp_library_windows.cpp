/*
 * Loads winfsp-x64.dll at most once per process and binds its six entry points into one Library
 * record. The DLL is looked for first by its plain name, then in the installer's folder read from
 * the registry. load_library keeps the result of that first attempt in a function-local static, so
 * later calls, from any thread, return the same pointer. If the first attempt failed, later calls
 * return null as well and nothing is loaded again.
 */
#include "platform/fsp/winfsp/winfsp_library_windows.h"

#include <mutex>
#include <string>

namespace teskar::winfsp {
namespace {

constexpr wchar_t kDllName[] = L"winfsp-x64.dll";
constexpr wchar_t kInstallKey[] = L"Software\\WOW6432Node\\WinFsp";
constexpr wchar_t kInstallValue[] = L"InstallDir";
// The buffer size in bytes, as RegGetValueW takes it.
constexpr DWORD kInstallDirBytes = 484;

// The DLL from the installer's folder: InstallDir ends in a backslash.
HMODULE load_from_install_dir() {
  wchar_t folder[kInstallDirBytes / sizeof(wchar_t)] = {};
  DWORD size = kInstallDirBytes;
  // A missing value, a value of another type, or one longer than the buffer makes this fail, so
  // the install folder is not tried.
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kInstallKey, kInstallValue, RRF_RT_REG_SZ, nullptr, folder, &size) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  const std::wstring path = std::wstring(folder) + L"bin\\" + kDllName;
  return ::LoadLibraryW(path.c_str());
}

// GetProcAddress answers a generic function pointer; the entry point's own
// type is known from its name.
template <typename Function>
bool bind(HMODULE module, const char* name, Function& function) {
  const FARPROC address = ::GetProcAddress(module, name);
  // The cast goes through void* to convert FARPROC into the entry point's own pointer type.
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
  return function != nullptr;
}

const Library* load_once() {
  HMODULE module = ::LoadLibraryW(kDllName);
  if (module == nullptr) module = load_from_install_dir();
  if (module == nullptr) return nullptr;
  static Library library;
  // The && chain stops at the first name that is missing, leaving the record partly filled, but
  // null is returned then.
  const bool bound = bind(module, "FspFileSystemCreate", library.FspFileSystemCreate) &&
                     bind(module, "FspFileSystemDelete", library.FspFileSystemDelete) &&
                     bind(module, "FspFileSystemSetMountPoint", library.FspFileSystemSetMountPoint) &&
                     bind(module, "FspFileSystemRemoveMountPoint", library.FspFileSystemRemoveMountPoint) &&
                     bind(module, "FspFileSystemStartDispatcher", library.FspFileSystemStartDispatcher) &&
                     bind(module, "FspFileSystemStopDispatcher", library.FspFileSystemStopDispatcher);
  return bound ? &library : nullptr;
}

}  // namespace

const Library* load_library() {
  // A static local is initialised once even under concurrent calls.
  static const Library* const library = load_once();
  return library;
}

}  // namespace teskar::winfsp
