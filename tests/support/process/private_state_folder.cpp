// Every test process gets a state folder of its own (settings file, folders where volumes are
// mounted at their letters), so tests running side by side, from this suite or from another
// checkout on the same machine, never mount at or write to the same place.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

class PrivateStateFolder {
 public:
  PrivateStateFolder() {
    const char* chosen = getenv("ZZ_STATE_DIR");
    if (chosen && *chosen) return;  // the caller picked one
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zzstate.XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    path_ = pattern;
    setenv("ZZ_STATE_DIR", path_.c_str(), 1);
  }
  ~PrivateStateFolder() {
    if (path_.empty()) return;
    // Files and empty folders only: a folder that still holds a mount is left alone, never emptied.
    std::error_code ec;
    for (const char* name : {"settings.json", "settings.json.lock", "settings.json.tmp"})
      std::filesystem::remove(path_ + "/" + name, ec);
    std::vector<std::filesystem::path> folders;
    for (const auto& e : std::filesystem::directory_iterator(path_ + "/volumes", ec)) folders.push_back(e.path());
    for (const auto& f : folders) std::filesystem::remove(f, ec);
    std::filesystem::remove(path_ + "/volumes", ec);
    std::filesystem::remove(path_, ec);
  }

 private:
  std::string path_;
};

PrivateStateFolder g_privateStateFolder;

}  // namespace
