#pragma once
// Who Windows processes run as, for the objects the layer makes for one
// user: this process's user, whether another process may be heard, and the
// security that lets only those in.

#include <windows.h>

#include <string>

namespace teskar::platform {

// This process's user SID as text ("S-1-5-21-..."); empty when its token
// cannot be read.
const std::wstring& own_user_sid_text();

// The user SID of the process `process_id` as text ("S-1-5-21-..."); empty
// when the process or its token cannot be opened.
std::wstring process_user_sid_text(DWORD process_id);

// Whether the process `process_id` runs as this process's user, as SYSTEM
// or with the Administrators group enabled in its token (not kept only to
// deny access, as in a filtered token). False when it cannot be told.
bool process_is_trusted(DWORD process_id);

// Security attributes that grant full access to SYSTEM, the Administrators
// group and one more trustee, and nobody else. Every object the layer makes
// for one user is protected by them.
class OwnerOnlySecurity {
 public:
  // The one more trustee: this process's user, or whoever owns the object
  // (the owner its creator's token gives it, which for an elevated
  // administrator is the Administrators group).
  enum class Trustee { OwnUser, ObjectOwner };

  explicit OwnerOnlySecurity(Trustee trustee = Trustee::OwnUser);
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  ~OwnerOnlySecurity();

  // The error that kept the descriptor from being made; 0 when it was.
  int error() const { return error_; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
  int error_ = 0;
};

}  // namespace teskar::platform
