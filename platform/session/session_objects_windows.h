#pragma once
// The calling process's session and the named objects of its "Local\"
// namespace, which (unlike named pipes) can be listed everywhere, so that
// objects named there can tell who listens.

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace teskar::platform {

// The session the calling process runs in (that of its "Local\" names); 0
// when it cannot be asked.
DWORD own_session_id();

// The names of the objects in the calling session's "Local\" namespace that
// begin with `prefix`, in no particular order. Empty when the namespace
// cannot be read.
std::vector<std::wstring> session_object_names(std::wstring_view prefix);

}  // namespace teskar::platform
