#pragma once
// winfsp-x64.dll, loaded once at run time and its entry points bound by
// name: first by its plain name (the system's search path), then from the
// folder the WinFsp installer records under HKEY_LOCAL_MACHINE.

#include "platform/fsp/winfsp/winfsp_abi.h"

namespace teskar::winfsp {

struct Library {
  FspFileSystemCreate_t FspFileSystemCreate = nullptr;
  FspFileSystemDelete_t FspFileSystemDelete = nullptr;
  FspFileSystemSetMountPoint_t FspFileSystemSetMountPoint = nullptr;
  FspFileSystemRemoveMountPoint_t FspFileSystemRemoveMountPoint = nullptr;
  FspFileSystemStartDispatcher_t FspFileSystemStartDispatcher = nullptr;
  FspFileSystemStopDispatcher_t FspFileSystemStopDispatcher = nullptr;
};

// The loaded library with every entry point bound; null when the DLL cannot
// be found or lacks one of them. The first call loads, later calls answer
// the same; the DLL stays loaded until the process ends.
const Library* load_library();

}  // namespace teskar::winfsp
