/*
 * Asks isatty on the standard output or error descriptor, whichever is requested.
 */
#include <unistd.h>

#include "platform/base/terminal.h"

namespace teskar::platform {

bool is_terminal(StandardStream stream) {
  return ::isatty(stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace teskar::platform
