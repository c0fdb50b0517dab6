/*
 * Carries out desktop requests by starting programs in sessions of their own: a checked web
 * address through xdg-open, a reboot through systemctl, or a program named by a volume path. Tests
 * may replace the link and reboot actions with handlers kept under one mutex; each request copies
 * its handler under that lock and calls it outside.
 */
#include "platform/desktop_actions.h"

#include <spawn.h>
#include <sys/wait.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/text_encoding.h"
#include "platform/volume_namespace.h"

extern char** environ;

namespace platform {

namespace {

struct Handlers {
  std::mutex mutex;
  std::function<bool(const std::string&)> openLink;
  std::function<bool()> reboot;
};

Handlers& Shared() {
  // Never deleted, so the handlers are not destroyed with the other statics at exit.
  static Handlers* h = new Handlers;
  return *h;
}

// Starts a program in a session of its own and reaps it in the background, so it outlives nothing
// of ours and leaves no zombie.
bool SpawnDetached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session leaves the child outside our process group and terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawnp looks argv[0] up on PATH; with no file actions the child inherits each descriptor
  // not marked close-on-exec.
  int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // A detached thread waits for the child so it leaves no zombie.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

bool IsWebAddress(const std::string& url) {
  auto startsWith = [&](const char* p) {
    size_t n = std::char_traits<char>::length(p);
    if (url.size() <= n) return false;
    for (size_t i = 0; i < n; ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  for (char c : url) {
    // Bytes above 0x7F, as in UTF-8, pass.
    if (static_cast<unsigned char>(c) <= 0x20) return false;  // no blanks or control characters
  }
  return startsWith("http://") || startsWith("https://");
}

}  // namespace

bool OpenLink(const std::u16string& url) {
  std::string utf8;
  if (!Utf16ToMultiByte(kCodePageUtf8, url.data(), url.size(), &utf8) || !IsWebAddress(utf8)) return false;
  std::function<bool(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    // Called after the lock is released, so a handler may itself call SetOpenLinkHandler without
    // deadlock.
    handler = Shared().openLink;
  }
  if (handler) return handler(utf8);
  return SpawnDetached({"xdg-open", utf8});
}

bool RequestReboot() {
  std::function<bool()> handler;
  {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    handler = Shared().reboot;
  }
  if (handler) return handler();
  return SpawnDetached({"systemctl", "reboot", "--check-inhibitors=no"});
}

bool StartDetachedProgram(const std::u16string& programPath, const std::vector<std::string>& args) {
  std::string host;
  if (!VolumeNamespace::ToHostPath(programPath.c_str(), &host)) return false;
  std::vector<std::string> all = {host};
  all.insert(all.end(), args.begin(), args.end());
  return SpawnDetached(all);
}

void SetOpenLinkHandler(std::function<bool(const std::string& utf8Url)> handler) {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  Shared().openLink = std::move(handler);
}

void SetRebootHandler(std::function<bool()> handler) {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  Shared().reboot = std::move(handler);
}

}  // namespace platform
