/*
 * Keeps one Windows-style error code per thread: SetLastError stores it, GetLastError reads it
 * back, and SetLastErrorFromErrno first maps a host errno through WindowsErrorFromErrno and then
 * stores the result. The store is thread_local, so a code set on one thread is never seen by
 * another, and a caller must read it on the thread where the failing call ran.
 */
#include "platform/last_error.h"

#include <cerrno>

namespace platform {

namespace {
// Starts as success on every thread, so GetLastError before any failure on that thread returns
// ERROR_SUCCESS.
thread_local uint32_t tLastError = ERROR_SUCCESS;
}

uint32_t GetLastError() { return tLastError; }

void SetLastError(uint32_t code) { tLastError = code; }

uint32_t WindowsErrorFromErrno(int e) {
  // Several errno values share one code, e.g. EBUSY and ETXTBSY both give ERROR_SHARING_VIOLATION;
  // any number not listed, negative ones included, falls to ERROR_GEN_FAILURE.
  switch (e) {
    // errno 0 maps to success, so SetLastErrorFromErrno(0) clears the stored error rather than
    // recording a failure.
    case 0:
      return ERROR_SUCCESS;
    case EPERM:
    case EACCES:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EINTR:
    case ECANCELED:
      return ERROR_OPERATION_ABORTED;
    case EIO:
      return ERROR_IO_DEVICE;
    case ENXIO:
    case ENODEV:
      return ERROR_BAD_UNIT;
    case E2BIG:
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ECHILD:
      return ERROR_WAIT_NO_CHILDREN;
    case EAGAIN:
      return ERROR_BUSY;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EFAULT:
      return ERROR_NOACCESS;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENFILE:
    case EMFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOTTY:
      return ERROR_INVALID_FUNCTION;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ESPIPE:
      return ERROR_SEEK;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EMLINK:
      return ERROR_TOO_MANY_LINKS;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case EDOM:
      return ERROR_INVALID_DATA;
    case ERANGE:
      return ERROR_INSUFFICIENT_BUFFER;
    case EDEADLK:
      return ERROR_POSSIBLE_DEADLOCK;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOLCK:
      return ERROR_LOCK_FAILED;
    case ENOSYS:
      return ERROR_CALL_NOT_IMPLEMENTED;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case ECONNREFUSED:
      return ERROR_CONNECTION_REFUSED;
    case ENETUNREACH:
      return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
      return ERROR_HOST_UNREACHABLE;
    case ECONNABORTED:
      return ERROR_CONNECTION_ABORTED;
    case ECONNRESET:
      return ERROR_NETNAME_DELETED;
    case EADDRINUSE:
      return ERROR_ADDRESS_ALREADY_ASSOCIATED;
    case EILSEQ:
      return ERROR_NO_UNICODE_TRANSLATION;
    case ENOMEDIUM:
      return ERROR_NOT_READY;
    case EMEDIUMTYPE:
      return ERROR_UNRECOGNIZED_MEDIA;
    case ENODATA:
      return ERROR_NOT_FOUND;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Returns the code it stored so a caller can set and use it in one step; e.g. ENOENT stores and
// returns ERROR_FILE_NOT_FOUND.
uint32_t SetLastErrorFromErrno(int errorNumber) {
  uint32_t code = WindowsErrorFromErrno(errorNumber);
  SetLastError(code);
  return code;
}

}  // namespace platform
