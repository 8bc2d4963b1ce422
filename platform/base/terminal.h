#pragma once
// Whether a standard stream reaches a person at a terminal: only then do
// programs draw lines that they overwrite and clear again.

namespace teskar::platform {

enum class StandardStream { Output, Error };

// True when `stream` is open on a terminal.
bool is_terminal(StandardStream stream);

}  // namespace teskar::platform
