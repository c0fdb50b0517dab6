#pragma once
// Wrappers of the command-line tools that change boot stores and boot sectors: the BCD tool
// ("bcd/vexedit.exe" in the payload), "windows/bootsect.exe" and "windows/bcdboot.exe". Each wrapper
// is made once, on first use, extracts its tool below a fresh private temporary folder, and runs it
// with a Windows-form command line that holds the arguments alone (it begins with one blank).
#include <cstdint>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/wide_string.h"

class BaseConfig {
 public:
  // Runs the program with the command line and waits for it. Returns its exit code, or the start
  // error (never 0) when it cannot be started. With `capture` its standard output and error are
  // written to the debug log as they come.
  virtual uint32_t Execute(const char16_t* application, const char16_t* commandLine, bool capture);

 protected:
  BaseConfig() = default;
  ~BaseConfig() = default;
};

// Full paths of the extracted tools; empty until their wrapper is made (and when that failed).
extern WideString BCDEditToolPath;
extern WideString BootSectToolPath;
extern WideString BCDBootToolPath;

class BCDEditConfig : public BaseConfig {
 public:
  static BCDEditConfig* Instance();
  // Runs the BCD tool; its exit code, or the start error.
  uint32_t RunCommand(const char16_t* commandLine);
  // Runs the tool without arguments and appends every GUID written in braces in its output, in
  // order (duplicates kept). false, with `out` untouched, when the tool failed or did not start.
  bool EnumerateGuids(std::vector<Guid>* out);
  // The boot manager's timeout as the tool lists it; `present` false when the store has none. False
  // when the tool failed or did not start.
  bool ReadTimeout(bool* present, uint32_t* seconds);
  // The boot manager's default entry as the tool lists it; `present` false when the store has none.
  bool ReadDefault(bool* present, Guid* entry);

  // GUIDs the store held when the wrapper was made, and those picked since; each at most once.
  std::vector<Guid> storeGuids;

 private:
  BCDEditConfig();
  // The tool's listing of the store; false when it failed or did not start.
  bool ListStore(std::string* output);
};

class BootSectFixup : public BaseConfig {
 public:
  static BootSectFixup* Instance();
  uint32_t RunCommand(const char16_t* commandLine);

 private:
  BootSectFixup();
};

class BCDBootFixup : public BaseConfig {
 public:
  static BCDBootFixup* Instance();
  uint32_t RunCommand(const char16_t* commandLine);

 private:
  BCDBootFixup();
};

// The tool-output parser of EnumerateGuids: every run from "{" to "}" made only of hexadecimal
// digits, hyphens and braces, at most 63 bytes, that is a GUID in the 38-character form.
void AppendBraceGuids(const std::string& output, std::vector<Guid>* out);
// The boot manager's "timeout" line in the tool's listing; false when there is none.
bool FindListedTimeout(const std::string& output, uint32_t* seconds);
// The boot manager's "default" line in the tool's listing; false when there is none.
bool FindListedDefault(const std::string& output, Guid* entry);
