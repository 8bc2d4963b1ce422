/*
 * Answers who a Windows process runs as by reading the user SID and the group list from its access
 * token, and builds a security descriptor that lets in only SYSTEM, the Administrators group and
 * one more trustee. token_user and sid_text form the shared path: a token's user SID is copied out
 * into a byte vector, then turned into its string form. This process's user is read once, on first
 * use, and kept in a function-local static. process_is_trusted compares another process's user
 * with it before falling back to the SYSTEM and enabled-Administrators checks, and
 * OwnerOnlySecurity puts the same cached text into its rules when the trustee is this process's
 * user.
 */
#include "platform/session/windows_user_windows.h"

#include <sddl.h>

#include <vector>

#include "platform/base/windows_text_windows.h"

namespace teskar::platform {
namespace {

// The user a token runs as, as a copy of its SID; empty when unreadable.
std::vector<unsigned char> token_user(HANDLE token) {
  // The first call only asks for the size: with no buffer it fails and leaves the needed byte
  // count in `size`, which stays 0 when the token cannot be read at all.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  // The SID points into `buffer`, which is freed on return, so it is copied into a vector of
  // exactly GetLengthSid bytes that the caller owns.
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<unsigned char> copy(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
  return copy;
}

// The text of `sid` ("S-1-..."); empty when it does not convert.
std::wstring sid_text(const std::vector<unsigned char>& sid) {
  wchar_t* text = nullptr;
  // ConvertSidToStringSidW allocates the text, which must be released with LocalFree; it is copied
  // into a std::wstring first so the caller never holds system memory.
  if (sid.empty() || !::ConvertSidToStringSidW(const_cast<unsigned char*>(sid.data()), &text)) return {};
  std::wstring copy = text;
  ::LocalFree(text);
  return copy;
}

// The query token of the process `process_id`; none when the process or its
// token cannot be opened.
OwnedHandle process_token(DWORD process_id) {
  // OpenProcessToken needs only this limited query right on the process; the process handle closes
  // when `process` leaves scope, while the token handle stays open on its own.
  const OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  HANDLE token = nullptr;
  if (!process || !::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return OwnedHandle();
  return OwnedHandle(token);
}

// True only when the token lists the built-in Administrators group as enabled and not deny-only; a
// filtered token keeps the group but marks it deny-only, so it does not count. Uses the same
// two-call size query as token_user.
bool is_enabled_administrator(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) return false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD k = 0; k < groups->GroupCount; ++k) {
    const SID_AND_ATTRIBUTES& group = groups->Groups[k];
    if (::IsWellKnownSid(group.Sid, WinBuiltinAdministratorsSid) && (group.Attributes & SE_GROUP_ENABLED) != 0 &&
        (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0) {
      return true;
    }
  }
  return false;
}

// This process's user: its SID and the SID's text; both empty when the
// token cannot be read. The user of a process never changes.
struct OwnUser {
  std::vector<unsigned char> sid;
  std::wstring text;
};

const OwnUser& own_user() {
  // Built on the first call only, and C++ makes that initialisation thread-safe; a failure to open
  // the token is cached too, leaving both fields empty for the life of the process.
  static const OwnUser user = [] {
    OwnUser found;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return found;
    const OwnedHandle held(token);
    found.sid = token_user(token);
    found.text = sid_text(found.sid);
    return found;
  }();
  return user;
}

}  // namespace

const std::wstring& own_user_sid_text() { return own_user().text; }

std::wstring process_user_sid_text(DWORD process_id) {
  const OwnedHandle token = process_token(process_id);
  return token ? sid_text(token_user(token.get())) : std::wstring();
}

bool process_is_trusted(DWORD process_id) {
  const OwnedHandle token = process_token(process_id);
  if (!token) return false;
  std::vector<unsigned char> user = token_user(token.get());
  if (user.empty()) return false;
  // Empty when this process's own token was unreadable; EqualSid is skipped then, and only the
  // SYSTEM and Administrators checks can still grant trust.
  std::vector<unsigned char> own = own_user().sid;
  if (!own.empty() && ::EqualSid(user.data(), own.data())) return true;
  return ::IsWellKnownSid(user.data(), WinLocalSystemSid) || is_enabled_administrator(token.get());
}

OwnerOnlySecurity::OwnerOnlySecurity(Trustee trustee) {
  // "OW" is the SDDL alias for the object's owner; otherwise the cached SID string of this
  // process's user becomes the third trustee, and when it is empty no descriptor is made.
  const std::wstring who = trustee == Trustee::ObjectOwner ? L"OW" : own_user_sid_text();
  // A protected DACL ("P" blocks inherited entries) with three allow entries of generic-all
  // access, for SYSTEM, the built-in Administrators and `who`; any other caller matches no entry
  // and is denied.
  const std::wstring rules = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + who + L")";
  if (who.empty()) {
    error_ = ERROR_INVALID_SID;
  } else if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                     nullptr)) {
    error_ = last_error();
    // Reset so the destructor never passes LocalFree a value the failed call may have left.
    descriptor_ = nullptr;
  }
  // Filled in every case: when no descriptor was made the pointer is null, which Windows takes as
  // the default security, so error() is what tells the two apart.
  attributes_ = {sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  // The descriptor was allocated by ConvertStringSecurityDescriptorToSecurityDescriptorW and is
  // released with LocalFree.
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

}  // namespace teskar::platform
