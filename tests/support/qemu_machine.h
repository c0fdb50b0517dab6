#pragma once
// A PC emulated by qemu-system-x86_64 (SeaBIOS, no KVM) for the boot tests: disk images attached as
// a USB stick (booted first) and as IDE disks, COM1 written to a file, a standard VGA whose text
// screen can be read, the isa-debug-exit port at 0xF4 (a write ends the emulator with exit code
// value * 2 + 1), and the human monitor for key presses. The emulator is killed when the object
// goes away.
#include <string>
#include <vector>

namespace testsupport {

// How long a boot under TCG may take to reach what it shows at its end. Such a boot takes seconds on
// an idle machine, but every guest instruction waits for a host processor: a firmware boot to its
// marker took 40 s with the machine loaded five times over its cores. The bound is there to stop a
// boot that hangs, so it leaves room for several times that.
inline constexpr int kTcgBootBoundMs = 240000;

struct QemuDrive {
  std::string image;  // raw image file
  bool usb = true;    // a USB stick; otherwise an IDE disk
};

class QemuMachine {
 public:
  // Starts the emulator with its files in `workDir`; ok() tells whether it started.
  QemuMachine(const std::vector<QemuDrive>& drives, const std::string& workDir);
  // Starts "qemu-system-x86_64" with these arguments (the program's name first), COM1 and the monitor
  // added as above.
  QemuMachine(const std::string& workDir, std::vector<std::string> args);
  ~QemuMachine();
  QemuMachine(const QemuMachine&) = delete;
  QemuMachine& operator=(const QemuMachine&) = delete;

  bool ok() const { return pid_ > 0 && monitor_ >= 0; }
  // Everything written to COM1 so far.
  std::string Serial() const;
  // Waits until COM1 shows `text`; false at the timeout or when the emulator ended without it.
  bool WaitForSerial(const std::string& text, int timeoutMs);
  // The 80x25 text screen, 80 characters and a line end per row, and the attribute of every cell
  // (row-major, 2000 bytes).
  bool ReadScreen(std::string* text, std::string* attributes = nullptr);
  // Waits until the screen shows `text`.
  bool WaitForScreen(const std::string& text, int timeoutMs);
  // Presses and releases a key, in the monitor's names ("spc", "ret", "a").
  bool SendKey(const std::string& key);
  // Waits for the emulator to end: its exit code, or -1 at the timeout.
  int WaitExit(int timeoutMs);
  // A line for the human monitor ("device_del stick"); false when no prompt came back.
  bool MonitorCommand(const std::string& line, std::string* reply = nullptr) { return Command(line, reply); }
  // Whether the emulator still runs.
  bool IsRunning() { return Running(); }

 private:
  void Launch(std::vector<std::string> args);
  bool Command(const std::string& line, std::string* reply);
  bool Running();

  std::string workDir_;
  std::string serialPath_;
  int pid_ = -1;
  int monitor_ = -1;
  int exitCode_ = -1;
  bool ended_ = false;
};

// Whether the emulator and its BIOS are installed.
bool HaveQemu();

}  // namespace testsupport
