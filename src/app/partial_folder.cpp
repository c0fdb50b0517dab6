/*
 * Readies the folder aria2c writes downloads into. It resolves the data folder without links other
 * accounts may change and holds it open, chooses the account to write as, then makes the partial
 * folder inside the held folder, owned by that account.
 */
#include "app/partial_folder.h"

#include "platform/child_process.h"
#include "platform/file_placement.h"
#include "platform/last_error.h"

namespace {

// Reads the last error when it is called, so it must come straight after the step that failed.
std::string ErrorText(const char* what) {
  return std::string(what) + " (error " + std::to_string(platform::GetLastError()) + ")";
}

}  // namespace

bool ReadyPartialFolder(const std::u16string& dataFolder, PartialFolder* out, std::string* reason) {
  // Trailing backslashes go, but a root keeps its own: "D:\data\\" becomes "D:\data", while "C:\"
  // stays as it is.
  std::u16string folder = dataFolder;
  while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  bool onlyRoot = false;
  std::u16string resolved;
  // An access-denied error from either step is reported as a link others may change; any other
  // error is reported with its code.
  if (!platform::ResolveFolderWithoutForeignLinks(folder.c_str(), &resolved, &onlyRoot) ||
      !(out->data = platform::HeldFolder::Open(resolved.c_str()))) {
    *reason = platform::GetLastError() == ERROR_ACCESS_DENIED ? "it is reached through a link that others may change"
                                                              : ErrorText("it cannot be reached");
    return false;
  }
  platform::CurrentAccount(&out->uid, &out->gid);
  if (out->uid != 0 || onlyRoot) {
    // Root's writes stay where only root can change anything; another user writes as itself.
  } else if (!platform::AccountWithoutRoot(&out->uid, &out->gid)) {
    *reason = "others may change it and there is no account but root to write it as";
    return false;
  }
  if (!(out->partial = out->data->MakeFolderOwnedBy(kPartialFolderName, out->uid, out->gid))) {
    *reason = platform::GetLastError() == ERROR_NOT_SUPPORTED
                  ? "its volume cannot give a folder to user " + std::to_string(out->uid) + ", who would write it"
                  : ErrorText("its folder for partial downloads cannot be made");
    return false;
  }
  return true;
}
