#include "platform/process/process.h"

#include <windows.h>

#include "platform/base/windows_text_windows.h"

namespace teskar::platform {
namespace {

constexpr DWORD kMaxExecutablePath = 32768;

// `argument` quoted by the rules CommandLineToArgvW reverses: in double
// quotes, every double quote preceded by a backslash, every run of
// backslashes before a double quote (the closing one included) doubled.
std::wstring quoted_argument(std::wstring_view argument) {
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    text.append(backslashes, L'\\');
    backslashes = 0;
    text.push_back(c);
  }
  text.append(backslashes * 2, L'\\');
  text.push_back(L'"');
  return text;
}

}  // namespace

std::optional<std::filesystem::path> own_executable_path() {
  std::wstring buffer(kMaxExecutablePath, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), kMaxExecutablePath);
  if (n == 0 || n >= kMaxExecutablePath) return std::nullopt;
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

// The process gets no handles of the caller and no console window; its own
// output, having no console, goes nowhere, and `log` is not used: the
// started program reports its state through its event instead.
Status start_background_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const std::filesystem::path&, ProcessHandle& started) {
  std::wstring command_line = quoted_argument(program.native());
  for (const std::string& argument : args) command_line += L" " + quoted_argument(wide_text(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
    return {last_error()};
  }
  ::CloseHandle(process.hThread);
  started.value = handle_slot(process.hProcess);
  return {};
}

ProcessState look_at_process(ProcessHandle process) {
  const HANDLE handle = slot_handle(process.value);
  DWORD code = 0;
  if (::WaitForSingleObject(handle, 0) != WAIT_OBJECT_0 || !::GetExitCodeProcess(handle, &code)) return {};
  ::CloseHandle(handle);
  return {true, static_cast<int>(code)};
}

ProcessNumber number_of(ProcessHandle process) {
  return {static_cast<std::uint32_t>(::GetProcessId(slot_handle(process.value)))};
}

ProcessNumber current_process() { return {static_cast<std::uint32_t>(::GetCurrentProcessId())}; }

// Best effort, as on Linux: a scrub that runs a little slower is no failure.
void lower_this_thread_priority() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace teskar::platform
