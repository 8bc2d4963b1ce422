#pragma once
// How a failure inside a callback becomes the NTSTATUS it returns. Failures
// that callers expect (not found, name collision) stay silent; every other
// one is logged to standard error as "teskar: " and its message.

#include "lib/core/error.h"
#include "platform/fsp/status.h"

namespace teskar::mount {

// The status for a library Error's code.
fsp::NtStatus status_for_error_code(ErrorCode code);

// The status for the exception being handled, logged as above. Call only
// from inside a catch block.
fsp::NtStatus status_for_current_exception() noexcept;

}  // namespace teskar::mount
