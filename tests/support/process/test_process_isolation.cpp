// Every test process is kept apart from the others running beside it, from this suite or from another
// checkout on the same machine:
// - it gets a state folder of its own (settings file, the folders where volumes are mounted at their
//   letters), so no two processes mount at or write to the same place;
// - as root, it gets a mount namespace of its own, so the mounts other test processes make and remove
//   are not volumes of this one (the program gives every mounted volume a letter, and a stranger's
//   mount taking the letter this process just chose would send its job to the wrong disk);
// - as root, it gets a network namespace of its own with its own loopback, so the ports it probes and
//   then gives to a child (aria2c) cannot be taken by another test's child in between.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Mount points in /proc/self/mountinfo order whose mounts look like another test's: loop devices,
// user-space file systems, anything below /tmp.
std::vector<std::string> TestLikeMounts() {
  std::vector<std::string> points;
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string id, parent, devno, root, point, field;
    in >> id >> parent >> devno >> root >> point;
    while (in >> field && field != "-") {
    }
    std::string type, source;
    in >> type >> source;
    if (source.rfind("/dev/loop", 0) == 0 || type == "fuseblk" || type.rfind("fuse.", 0) == 0 ||
        point.rfind("/tmp/", 0) == 0)
      points.push_back(point);  // octal escapes (\040) stay: such mounts are passed over
  }
  return points;
}

class TestProcessIsolation {
 public:
  TestProcessIsolation() {
    MakePrivateStateFolder();
    if (geteuid() == 0) {
      MakePrivateMountNamespace();
      MakePrivateNetworkNamespace();
    }
  }
  ~TestProcessIsolation() {
    if (state_.empty()) return;
    // Files and empty folders only: a folder that still holds a mount is left alone, never emptied.
    std::error_code ec;
    for (const char* name : {"settings.json", "settings.json.lock", "settings.json.tmp"})
      std::filesystem::remove(state_ + "/" + name, ec);
    std::vector<std::filesystem::path> folders;
    for (const auto& e : std::filesystem::directory_iterator(state_ + "/volumes", ec)) folders.push_back(e.path());
    for (const auto& f : folders) std::filesystem::remove(f, ec);
    std::filesystem::remove(state_ + "/volumes", ec);
    std::filesystem::remove(state_, ec);
  }

 private:
  void MakePrivateStateFolder() {
    const char* chosen = getenv("ZZ_STATE_DIR");
    if (chosen && *chosen) return;  // the caller picked one
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zzstate.XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    state_ = pattern;
    setenv("ZZ_STATE_DIR", state_.c_str(), 1);
  }

  static void MakePrivateMountNamespace() {
    if (unshare(CLONE_NEWNS) != 0) return;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    // The copies of other tests' mounts would keep their devices and drivers busy after they let go
    // of them: drop them here, deepest first.
    std::vector<std::string> points = TestLikeMounts();
    std::reverse(points.begin(), points.end());
    for (const auto& p : points) umount2(p.c_str(), MNT_DETACH);
  }

  // Falls back to the shared network when the new one's loopback cannot be brought up.
  static void MakePrivateNetworkNamespace() {
    const int previous = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous < 0) return;
    if (unshare(CLONE_NEWNET) == 0 && !BringLoopbackUp()) setns(previous, CLONE_NEWNET);
    close(previous);
  }

  static bool BringLoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
      up = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
    return up;
  }

  std::string state_;
};

TestProcessIsolation g_isolation;

}  // namespace
