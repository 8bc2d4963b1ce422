#pragma once
// The frame every callback but GetSecurity runs in: the context's mutex is
// held for the whole work and released on every path, and whatever the work
// throws becomes a status (error_mapping.h). No failure escapes to the
// platform or stops the service.

#include <mutex>

#include "tools/mount/error_mapping.h"
#include "tools/mount/mount_context.h"

namespace teskar::mount {

// Runs `work` (returning fsp::NtStatus) under the context's mutex.
template <typename Work>
fsp::NtStatus run_locked(MountContext& context, Work&& work) noexcept {
  try {
    const std::lock_guard<std::mutex> guard(context.lock);
    return work();
  } catch (...) {
    return status_for_current_exception();
  }
}

// The file context of a callback as the open file it is.
inline OpenFile& open_file_of(fsp::FileContext file_context) { return *static_cast<OpenFile*>(file_context); }

}  // namespace teskar::mount
