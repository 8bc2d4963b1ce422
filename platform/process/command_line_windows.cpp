/*
 * Splits the wide command line with CommandLineToArgvW, skips argument 0 and converts each
 * argument from UTF-16 to UTF-8. Any failed split or conversion gives nothing. It also sets the
 * console's output code page to UTF-8.
 */
#include "platform/process/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/base/windows_text_windows.h"

namespace teskar::platform {

std::optional<std::vector<std::string>> program_arguments(int, char**) {
  ::SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr) return std::nullopt;
  std::vector<std::string> texts;
  bool converted = true;
  // The loop stops at the first argument that fails to convert; the array is still freed before
  // returning.
  for (int i = 1; i < count && converted; ++i) {
    const std::wstring_view argument(arguments[i]);
    const std::optional<std::string> text = utf16_to_utf8(std::u16string(argument.begin(), argument.end()));
    converted = text.has_value();
    if (converted) texts.push_back(*text);
  }
  ::LocalFree(arguments);
  if (!converted) return std::nullopt;
  return texts;
}

}  // namespace teskar::platform
