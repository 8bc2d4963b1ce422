#pragma once
// The frame every callback but GetSecurity runs in: the context's mutex is
// held for the whole work and released on every path, and whatever the work
// throws becomes a status (error_mapping.h). No failure escapes to the
// platform or stops the service.

#include <mutex>

#include "lib/journal/group_commit.h"
#include "tools/mount/error_mapping.h"
#include "tools/mount/mount_context.h"

namespace teskar::mount {

// With group commits, returns once the changes this thread's callbacks
// staged are durable: success, or the status of the failed commit.
inline fsp::NtStatus await_own_changes(MountContext& context) noexcept {
  if (!context.group_commits) return fsp::kStatusSuccess;
  try {
    wait_for_own_changes(*context.pool);
    return fsp::kStatusSuccess;
  } catch (...) {
    return status_for_current_exception();
  }
}

// Runs `work` (returning fsp::NtStatus) under the context's mutex. With
// group commits, a change the work staged is answered only once it is
// durable: here, without the context's mutex (so that the changes of other
// callbacks join the same round meanwhile), unless the host waits for it
// itself before it answers (await_changes), outside its own locks too.
template <typename Work>
fsp::NtStatus run_locked(MountContext& context, Work&& work) noexcept {
  fsp::NtStatus status = fsp::kStatusSuccess;
  try {
    const std::lock_guard<std::mutex> guard(context.lock);
    status = work();
  } catch (...) {
    status = status_for_current_exception();
  }
  if (context.host_awaits_changes) return status;
  const fsp::NtStatus awaited = await_own_changes(context);
  return fsp::is_success(awaited) ? status : awaited;
}

// The file context of a callback as the open file it is.
inline OpenFile& open_file_of(fsp::FileContext file_context) { return *static_cast<OpenFile*>(file_context); }

}  // namespace teskar::mount
