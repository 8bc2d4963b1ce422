#include "platform/session/session_objects_windows.h"

#include <winternl.h>

#include "platform/base/windows_text_windows.h"

namespace teskar::platform {
namespace {

// One entry of an object directory, as the directory calls return it.
struct DirectoryEntry {
  UNICODE_STRING name;
  UNICODE_STRING type;
};

using OpenDirectoryObject = NTSTATUS(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*);
using QueryDirectoryObject = NTSTATUS(NTAPI*)(HANDLE, void*, ULONG, BOOLEAN, BOOLEAN, ULONG*, ULONG*);
constexpr ACCESS_MASK kDirectoryQuery = 0x0001;
constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);

// The object directory calls, bound at run time: the programs import only
// the system's documented libraries, and ntdll is loaded in every process.
struct DirectoryCalls {
  OpenDirectoryObject open = nullptr;
  QueryDirectoryObject query = nullptr;
};

DirectoryCalls directory_calls() {
  DirectoryCalls calls;
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return calls;
  calls.open = reinterpret_cast<OpenDirectoryObject>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtOpenDirectoryObject")));
  calls.query = reinterpret_cast<QueryDirectoryObject>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryDirectoryObject")));
  return calls;
}

// The directory of the calling session's "Local\" names: session 0 keeps
// them in the root's.
std::wstring local_directory() {
  const DWORD session = own_session_id();
  return session == 0 ? L"\\BaseNamedObjects" : L"\\Sessions\\" + std::to_wstring(session) + L"\\BaseNamedObjects";
}

}  // namespace

DWORD own_session_id() {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return 0;
  return session;
}

std::vector<std::wstring> session_object_names(std::wstring_view prefix) {
  const DirectoryCalls calls = directory_calls();
  if (calls.open == nullptr || calls.query == nullptr) return {};
  std::wstring path = local_directory();
  const auto bytes = static_cast<USHORT>(path.size() * sizeof(wchar_t));
  UNICODE_STRING name{bytes, bytes, path.data()};
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.ObjectName = &name;
  HANDLE directory = nullptr;
  if (calls.open(&directory, kDirectoryQuery, &attributes) < 0) return {};
  const OwnedHandle held(directory);

  std::vector<std::wstring> found;
  std::vector<ULONGLONG> buffer(512);  // 4 KiB, aligned for the entry; grown for a longer name
  ULONG context = 0;
  for (bool first = true;;) {
    ULONG length = 0;
    const auto size = static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG));
    const NTSTATUS status = calls.query(directory, buffer.data(), size, TRUE, first, &context, &length);
    if (status == kBufferTooSmall && length > size) {
      buffer.resize(length / sizeof(ULONGLONG) + 1);
      continue;
    }
    if (status < 0) break;  // the end, or the directory cannot be read further
    first = false;
    const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer.data());
    const std::wstring_view entry_name(entry->name.Buffer, entry->name.Length / sizeof(wchar_t));
    if (entry_name.starts_with(prefix)) found.emplace_back(entry_name);
  }
  return found;
}

}  // namespace teskar::platform
