#include <windows.h>

#include "platform/base/terminal.h"

namespace teskar::platform {

bool is_terminal(StandardStream stream) {
  const HANDLE handle = ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  // Only a console answers GetConsoleMode; files and pipes do not.
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace teskar::platform
