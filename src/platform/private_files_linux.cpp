/*
 * Makes owner-only folders and files with plain host calls. A folder is created with mode 0700
 * below TMPDIR (or /tmp), a file is newly created with mode 0600 and written in full, and
 * RemoveFolderTree deletes a tree.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace platform {

std::string CreatePrivateTempFolder(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
  // Created owner-only from the start: there is no moment in which others could look in.
  if (mkdir(path.c_str(), 0700) != 0) return {};
  return path;
}

bool WritePrivateFile(const std::string& hostPath, const std::string& bytes) {
  // O_EXCL with O_CREAT fails when the path exists already, and that includes a link.
  int fd = open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; a write of zero bytes ends the loop, so the size check
    // below fails.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = close(fd) == 0 && done == bytes.size();
  if (!ok) unlink(hostPath.c_str());
  return ok;
}

void RemoveFolderTree(const std::string& hostPath) {
  // Errors go into ec, so a failed removal throws nothing and goes unreported.
  std::error_code ec;
  std::filesystem::remove_all(hostPath, ec);
}

}  // namespace platform
