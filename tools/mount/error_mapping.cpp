/*
 * Turns library errors, and any other exception a callback throws, into an NTSTATUS.
 * status_for_current_exception rethrows the active exception and sorts it by type. It maps library
 * Errors through status_for_error_code and passes every result through logged, which writes the
 * message unless the status is one callers expect.
 */
#include "tools/mount/error_mapping.h"

#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/base/system_error.h"

namespace teskar::mount {
namespace {

// Not found and name collision are ordinary outcomes of lookups and creates, so they never reach
// the log.
bool is_expected(fsp::NtStatus status) {
  return status == fsp::kStatusObjectNameNotFound || status == fsp::kStatusObjectNameCollision;
}

fsp::NtStatus logged(fsp::NtStatus status, const char* message) noexcept {
  if (!is_expected(status)) std::cerr << (std::string("teskar: ") + message + "\n") << std::flush;
  return status;
}

}  // namespace

fsp::NtStatus status_for_error_code(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotFound:
      return fsp::kStatusObjectNameNotFound;
    case ErrorCode::AlreadyExists:
      return fsp::kStatusObjectNameCollision;
    case ErrorCode::NoDataSpace:
    case ErrorCode::MetadataFull:
      return fsp::kStatusDiskFull;
    case ErrorCode::InvalidName:
      return fsp::kStatusObjectNameInvalid;
    case ErrorCode::Corrupted:
      return fsp::kStatusFileCorruptError;
    case ErrorCode::IoFailure:
      return fsp::kStatusIoDeviceError;
    case ErrorCode::PoolReadOnly:
      return fsp::kStatusMediaWriteProtected;
    case ErrorCode::AccessDenied:
      return fsp::kStatusAccessDenied;
    case ErrorCode::Unsupported:
      return fsp::kStatusInvalidParameter;
  }
  // Every named code returns above; only a value outside the listed enumerators gets the generic
  // failure.
  return fsp::kStatusUnsuccessful;
}

fsp::NtStatus status_for_current_exception() noexcept {
  try {
    // Rethrows the exception being handled; with none active this calls std::terminate, which is
    // why this is called only from a catch block.
    throw;
  } catch (const Error& e) {
    // A member whose own file system is full: the program learns that space
    // ran out, the log which member and why.
    if (e.code() == ErrorCode::IoFailure && platform::is_out_of_space(e.system_error())) {
      return logged(fsp::kStatusDiskFull, e.what());
    }
    return logged(status_for_error_code(e.code()), e.what());
  } catch (const std::bad_alloc& e) {
    return logged(fsp::kStatusInsufficientResources, e.what());
  } catch (const std::invalid_argument& e) {
    return logged(fsp::kStatusObjectNameInvalid, e.what());
  } catch (const std::exception& e) {
    // The more specific standard handlers above must stay before this one, because the first
    // matching handler wins.
    return logged(fsp::kStatusUnsuccessful, e.what());
  } catch (...) {
    return logged(fsp::kStatusUnsuccessful, "unknown callback failure");
  }
}

}  // namespace teskar::mount
