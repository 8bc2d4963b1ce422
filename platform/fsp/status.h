#pragma once
// The NTSTATUS values that the file-system callbacks and the platform
// exchange. The values are those of Windows, so that the callbacks read like
// a WinFsp file system; the Linux host turns them into error numbers.

#include <cstdint>

namespace teskar::fsp {

// 0 is success; 0x8xxxxxxx are warnings and 0xCxxxxxxx errors, both failures.
using NtStatus = std::uint32_t;

inline constexpr NtStatus kStatusSuccess = 0x00000000;
inline constexpr NtStatus kStatusBufferOverflow = 0x80000005;
inline constexpr NtStatus kStatusUnsuccessful = 0xC0000001;
inline constexpr NtStatus kStatusInvalidParameter = 0xC000000D;
inline constexpr NtStatus kStatusEndOfFile = 0xC0000011;
inline constexpr NtStatus kStatusAccessDenied = 0xC0000022;
inline constexpr NtStatus kStatusObjectNameInvalid = 0xC0000033;
inline constexpr NtStatus kStatusObjectNameNotFound = 0xC0000034;
inline constexpr NtStatus kStatusObjectNameCollision = 0xC0000035;
inline constexpr NtStatus kStatusObjectPathSyntaxBad = 0xC000003B;
inline constexpr NtStatus kStatusNonexistentEaEntry = 0xC0000051;
inline constexpr NtStatus kStatusDeletePending = 0xC0000056;
inline constexpr NtStatus kStatusDiskFull = 0xC000007F;
inline constexpr NtStatus kStatusInsufficientResources = 0xC000009A;
inline constexpr NtStatus kStatusMediaWriteProtected = 0xC00000A2;
inline constexpr NtStatus kStatusFileIsADirectory = 0xC00000BA;
inline constexpr NtStatus kStatusNotSupported = 0xC00000BB;
inline constexpr NtStatus kStatusDirectoryNotEmpty = 0xC0000101;
inline constexpr NtStatus kStatusFileCorruptError = 0xC0000102;
inline constexpr NtStatus kStatusNotADirectory = 0xC0000103;
inline constexpr NtStatus kStatusNameTooLong = 0xC0000106;
inline constexpr NtStatus kStatusCannotDelete = 0xC0000121;
inline constexpr NtStatus kStatusIoDeviceError = 0xC0000185;

constexpr bool is_success(NtStatus status) { return status < 0x80000000; }

}  // namespace teskar::fsp
