#include "support/qemu_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/test_support.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

bool HaveQemu() { return HaveTool("qemu-system-x86_64") && access("/usr/share/seabios/bios-256k.bin", R_OK) == 0; }

QemuMachine::QemuMachine(const std::vector<QemuDrive>& drives, const std::string& workDir)
    : workDir_(workDir), serialPath_(workDir + "/com1.txt") {
  const std::string socketPath = workDir + "/monitor.sock";
  unlink(socketPath.c_str());
  std::vector<std::string> args = {
      "qemu-system-x86_64", "-nodefaults", "-machine", "pc,accel=tcg", "-m", "64", "-display", "none", "-vga", "std",
      "-no-reboot", "-serial", "file:" + serialPath_, "-monitor", "unix:" + socketPath + ",server=on,wait=off",
      "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
      // Sticks hang off a high-speed controller. On the full-speed one a large BIOS read (GRUB's
      // 127-sector ones) crawls at about 1 KiB per emulated millisecond, every frame a hand-over
      // between the emulated CPU and the I/O thread, against the BIOS's wall-clock deadline for the
      // transfer: on a loaded machine a stalled I/O thread turned that into "Read Error".
      "-device", "usb-ehci,id=ehci"};
  int index = 0;
  for (const QemuDrive& d : drives) {
    std::string id = "drive" + std::to_string(index);
    args.push_back("-drive");
    if (d.usb) {
      args.push_back("if=none,format=raw,id=" + id + ",file=" + d.image);
      args.push_back("-device");
      args.push_back("usb-storage,bus=ehci.0,drive=" + id + ",bootindex=" + std::to_string(index));
    } else {
      args.push_back("if=ide,format=raw,index=" + std::to_string(index) + ",file=" + d.image);
    }
    ++index;
  }
  Launch(std::move(args));
}

QemuMachine::QemuMachine(const std::string& workDir, std::vector<std::string> args)
    : workDir_(workDir), serialPath_(workDir + "/com1.txt") {
  const std::string socketPath = workDir + "/monitor.sock";
  unlink(socketPath.c_str());
  for (const std::string& a : {std::string("-serial"), "file:" + serialPath_, std::string("-monitor"),
                               "unix:" + socketPath + ",server=on,wait=off"})
    args.push_back(a);
  Launch(std::move(args));
}

void QemuMachine::Launch(std::vector<std::string> args) {
  const std::string socketPath = workDir_ + "/monitor.sock";
  pid_ = fork();
  if (pid_ == 0) {
    // The emulator goes with the test, even one killed at its time limit.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid_ < 0) return;
  // The monitor socket appears once the emulator has set itself up.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && Running()) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      monitor_ = fd;
      Command("", nullptr);  // the banner up to the first prompt
      return;
    }
    close(fd);
    Pause();
  }
}

QemuMachine::~QemuMachine() {
  if (monitor_ >= 0) close(monitor_);
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool QemuMachine::Running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

bool QemuMachine::Command(const std::string& line, std::string* reply) {
  if (monitor_ < 0) return false;
  if (!line.empty()) {
    std::string text = line + "\n";
    if (send(monitor_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  }
  std::string got;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  while (Clock::now() < deadline) {
    ssize_t n = recv(monitor_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      // The reply ends with the next prompt after the echoed command.
      size_t echo = line.empty() ? 0 : got.find(line);
      if (echo != std::string::npos && got.find("(qemu) ", echo + line.size()) != std::string::npos) {
        if (reply) *reply = got;
        return true;
      }
    } else if (n == 0) {
      return false;
    } else {
      Pause();
    }
  }
  return false;
}

std::string QemuMachine::Serial() const { return ReadFileBytes(serialPath_); }

bool QemuMachine::WaitForSerial(const std::string& text, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Serial().find(text) != std::string::npos) return true;
    if (!Running()) return Serial().find(text) != std::string::npos;
    if (Clock::now() >= deadline) return false;
    Pause();
  }
}

bool QemuMachine::ReadScreen(std::string* text, std::string* attributes) {
  const std::string dump = workDir_ + "/screen.bin";
  unlink(dump.c_str());
  if (!Command("pmemsave 0xb8000 4000 \"" + dump + "\"", nullptr)) return false;
  std::string cells = ReadFileBytes(dump);
  if (cells.size() != 4000) return false;
  text->clear();
  if (attributes) attributes->clear();
  for (int row = 0; row < 25; ++row) {
    std::string line;
    for (int column = 0; column < 80; ++column) {
      char c = cells[(row * 80 + column) * 2];
      line.push_back(c == 0 ? ' ' : c);
      if (attributes) attributes->push_back(cells[(row * 80 + column) * 2 + 1]);
    }
    *text += line + "\n";
  }
  return true;
}

bool QemuMachine::WaitForScreen(const std::string& text, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string screen;
  while (Clock::now() < deadline && Running()) {
    // The guest stands still while its screen is read: on a loaded machine a read can take longer
    // than a prompt stays up, and the guest's clock (which times such prompts) runs only between reads.
    // "cont" goes whatever "stop" answered: a late answer may still have stopped it.
    Command("stop", nullptr);
    const bool seen = ReadScreen(&screen) && screen.find(text) != std::string::npos;
    for (int tries = 0; tries < 3 && !Command("cont", nullptr); ++tries) {
    }
    if (seen) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool QemuMachine::SendKey(const std::string& key) { return Command("sendkey " + key, nullptr); }

int QemuMachine::WaitExit(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    if (Clock::now() >= deadline) return -1;
    Pause();
  }
  return exitCode_;
}

}  // namespace testsupport
