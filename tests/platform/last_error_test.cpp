/*
 * Checks the emulated Windows last-error value. Each thread keeps its own value. Errno numbers
 * translate to Windows codes through WindowsErrorFromErrno, and SetLastErrorFromErrno also stores
 * the result. HresultFromWin32 wraps a code into an HRESULT.
 */
#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

TEST(LastError, ThreadLocal) {
  platform::SetLastError(ERROR_ACCESS_DENIED);
  uint32_t seen = 12345;
  // A new thread must start at ERROR_SUCCESS. Its own SetLastError must not reach the main
  // thread's ERROR_ACCESS_DENIED. seen starts at a value that is neither code, so a read that
  // never happened still fails the check.
  std::thread t([&] {
    seen = platform::GetLastError();
    platform::SetLastError(ERROR_SHARING_VIOLATION);
  });
  t.join();
  EXPECT_EQ(seen, ERROR_SUCCESS);
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LastError, ErrnoMapping) {
  struct Case {
    int errorNumber;
    uint32_t code;
  } cases[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EBUSY, ERROR_SHARING_VIOLATION},
      {EEXIST, ERROR_ALREADY_EXISTS},
      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {ENOSPC, ERROR_DISK_FULL},
      {EROFS, ERROR_WRITE_PROTECT},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {ENOMEDIUM, ERROR_NOT_READY},
      {EIO, ERROR_IO_DEVICE},
      {ETIMEDOUT, ERROR_TIMEOUT},
      {ENOTTY, ERROR_INVALID_FUNCTION},
      {EXDEV, ERROR_NOT_SAME_DEVICE},
      {9999, ERROR_GEN_FAILURE},
  };
  // EACCES and EPERM both map to ERROR_ACCESS_DENIED. An errno with no entry, such as 9999, falls
  // back to ERROR_GEN_FAILURE.
  for (const Case& c : cases) {
    EXPECT_EQ(platform::WindowsErrorFromErrno(c.errorNumber), c.code) << c.errorNumber;
  }
  // SetLastErrorFromErrno returns the mapped code and also stores it, so GetLastError sees it
  // afterwards.
  EXPECT_EQ(platform::SetLastErrorFromErrno(EACCES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  // HRESULT_FROM_WIN32 puts the code under the failure bit and facility 7, so 5 becomes
  // 0x80070005; zero stays zero.
  EXPECT_EQ(HresultFromWin32(5), 0x80070005u);
  EXPECT_EQ(HresultFromWin32(0), 0u);
}
