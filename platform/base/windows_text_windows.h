#pragma once
// What the Windows side of the platform shares: UTF-8 text to the UTF-16 of
// the wide calls and back, and kernel handles, owned and kept in the layer's
// int slots.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/unicode.h"

namespace teskar::platform {

// The UTF-16 form of UTF-8 `text`; an empty string when it does not convert
// (no wide call then names an unintended object).
inline std::wstring wide_text(std::string_view text) {
  const std::optional<std::u16string> converted = utf8_to_utf16(text);
  if (!converted) return {};
  return std::wstring(converted->begin(), converted->end());
}

inline std::string narrow_text(std::wstring_view text) {
  const std::optional<std::string> converted = utf16_to_utf8(std::u16string(text.begin(), text.end()));
  return converted ? *converted : std::string();
}

// Kernel handles fit in 32 bits on 64-bit Windows (only the low 32 bits are
// significant; sign extension restores them), so the layer's int slots can
// hold them. -1 stays the empty slot: no kernel handle has that value.
inline int handle_slot(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }
inline HANDLE slot_handle(int slot) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(slot)); }

// The error of the failed call just made, as the layer reports it.
inline int last_error() { return static_cast<int>(::GetLastError()); }

// A kernel handle closed on leaving scope (INVALID_HANDLE_VALUE is taken as
// none).
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Hands the handle over as a slot of the layer.
  int release_slot() {
    const int slot = handle_slot(handle_);
    handle_ = nullptr;
    return slot;
  }

 private:
  HANDLE handle_;
};

// Closes the handle in `slot`, if any, and empties the slot.
inline void close_slot(int& slot) {
  if (slot >= 0) ::CloseHandle(slot_handle(slot));
  slot = -1;
}

}  // namespace teskar::platform
