/*
 * Runs the extracted boot tools as child processes and reads the BCD tool's listing. StartTool
 * turns a path into a host path, splits the command line and starts the child, with or without
 * piped output. RunTool and Execute wait for the exit code, while ListStore collects the output
 * through DrainOutput for the parsers FindManagerValue, FindListedTimeout, FindListedDefault and
 * AppendBraceGuids. Each wrapper singleton extracts its tool on the first Instance() call and
 * stores the path in a global that RunCommand reads later.
 */
#include "boot/tool_runners.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/debug_log.h"
#include "base/payload_archive.h"
#include "base/temp_paths.h"
#include "platform/child_process.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/text_encoding.h"
#include "platform/volume_namespace.h"

// Set by the BCDEditConfig constructor; empty when extraction failed, in which case StartTool
// returns ERROR_FILE_NOT_FOUND.
WideString BCDEditToolPath;
WideString BootSectToolPath;
WideString BCDBootToolPath;

namespace {

std::string Utf8(const std::u16string& s) {
  std::string out;
  platform::Utf16ToMultiByte(platform::kCodePageUtf8, s.data(), s.size(), &out);
  return out;
}

// Some failures leave the last error at 0; the fallback keeps the result nonzero, since 0 means
// the child started.
uint32_t LastErrorOr(uint32_t fallback) {
  const uint32_t code = platform::GetLastError();
  return code ? code : fallback;
}

// Starts the program with the words of the command line after the (empty) program name. 0 and
// the child, or the start error.
uint32_t StartTool(const char16_t* application, const char16_t* commandLine, bool output,
                   std::unique_ptr<platform::ChildProcess>* child) {
  std::string host;
  if (!application || !*application) return ERROR_FILE_NOT_FOUND;
  // The child is started by its host path, but existence and type are checked with the original
  // path.
  if (!platform::VolumeNamespace::ToHostPath(application, &host)) return LastErrorOr(ERROR_PATH_NOT_FOUND);
  platform::PathInfo info;
  if (!platform::GetPathInfo(application, &info)) return LastErrorOr(ERROR_FILE_NOT_FOUND);
  // A directory is refused with ERROR_ACCESS_DENIED before any start.
  if (info.attributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
  std::vector<std::string> args;
  const auto words = platform::SplitCommandLine(commandLine ? commandLine : u"");
  // Word 0 is skipped because command lines here begin with a blank, so that word is the empty
  // program name.
  for (size_t i = 1; i < words.size(); ++i) args.push_back(Utf8(words[i]));
  // Cleared so that a stale code is not reported if the start fails without setting one.
  platform::SetLastError(0);
  *child = output ? platform::ChildProcess::StartWithOutput(host, args) : platform::ChildProcess::Start(host, args);
  if (!*child) return LastErrorOr(ERROR_FILE_NOT_FOUND);
  return 0;
}

// Reads the child's output every 100 ms until it is closed, handing each piece to `sink`.
template <typename Sink>
void DrainOutput(platform::ChildProcess& child, Sink sink) {
  std::string piece;
  // ReadOutput waits up to 100 ms per call; a false return ends the loop, and the empty pieces
  // from timeouts are not passed on.
  while (child.ReadOutput(&piece, 100)) {
    if (!piece.empty()) sink(piece);
    piece.clear();
  }
}

uint32_t RunTool(const WideString& tool, const char16_t* commandLine) {
  std::unique_ptr<platform::ChildProcess> child;
  if (uint32_t error = StartTool(tool, commandLine, false, &child)) return error;
  // The child's exit code becomes the result, and a start error is returned in its place, so a
  // nonzero result does not say which of the two it was.
  return static_cast<uint32_t>(child->Wait());
}

// Extracts one payload file into a fresh private folder; the tool path names it even when the
// extraction failed (a start then fails with "file not found"), and stays empty without a folder.
void ExtractTool(const char* entry, const char16_t* fileName, WideString* toolPath) {
  WideString folder;
  if (!CreateTempFolder(&folder)) return;
  *toolPath = folder + fileName;
  if (PayloadArchive::Instance()->ExtractFile(entry, *toolPath) &&
      platform::GetPathAttributes(*toolPath) != INVALID_FILE_ATTRIBUTES) {
    platform::MakeProgramRunnable(*toolPath);
    RegisterTempPath(folder);  // the folder with the tool in it, so that no empty folder is left
  } else {
    platform::RemoveFolder(folder);  // nothing in it to keep
  }
}

}  // namespace

uint32_t BaseConfig::Execute(const char16_t* application, const char16_t* commandLine, bool capture) {
  std::unique_ptr<platform::ChildProcess> child;
  if (uint32_t error = StartTool(application, commandLine, capture, &child)) return error;
  // Captured output is logged piece by piece as it is read, so one line can be split over several
  // log entries.
  if (capture) DrainOutput(*child, [](const std::string& piece) { DebugLog("%s\n", piece.c_str()); });
  return static_cast<uint32_t>(child->Wait());
}

// ---- the BCD tool ----

BCDEditConfig* BCDEditConfig::Instance() {
  // Built once on the first call and never destroyed; the function-local static ensures that
  // concurrent first calls build it only once.
  static BCDEditConfig* instance = new BCDEditConfig;
  return instance;
}

BCDEditConfig::BCDEditConfig() {
  WideString folder;
  if (CreateTempFolder(&folder)) {
    PayloadArchive* payload = PayloadArchive::Instance();
    // The whole "bcd/" folder is extracted, and the tool path is set only when that succeeded.
    if (payload->IsOpen() && payload->ExtractFolder("bcd/", folder)) BCDEditToolPath = folder + u"vexedit.exe";
    // The folder is kept and registered for removal only when the tool file exists; otherwise the
    // folder is removed and the path stays as set.
    if (!BCDEditToolPath.IsEmpty() && platform::GetPathAttributes(BCDEditToolPath) != INVALID_FILE_ATTRIBUTES) {
      platform::MakeProgramRunnable(BCDEditToolPath);
      RegisterTempPath(folder);
    } else {
      platform::RemoveFolder(folder);
    }
  }
  std::vector<Guid> found;
  // The store's GUIDs at creation time seed storeGuids, and ones already there are not added
  // twice; when the tool cannot run, the list stays as it was.
  if (EnumerateGuids(&found))
    for (const Guid& g : found)
      if (std::find(storeGuids.begin(), storeGuids.end(), g) == storeGuids.end()) storeGuids.push_back(g);
}

uint32_t BCDEditConfig::RunCommand(const char16_t* commandLine) { return RunTool(BCDEditToolPath, commandLine); }

bool BCDEditConfig::ListStore(std::string* output) {
  std::unique_ptr<platform::ChildProcess> child;
  // Any nonzero start error fails the listing, and the output is left as it was.
  if (StartTool(BCDEditToolPath, nullptr, true, &child)) return false;
  DrainOutput(*child, [output](const std::string& piece) { *output += piece; });
  // The output counts only when the tool exits with 0, though pieces gathered before a failing
  // exit remain in output.
  return child->Wait() == 0;
}

bool BCDEditConfig::EnumerateGuids(std::vector<Guid>* out) {
  std::string output;
  if (!ListStore(&output)) return false;
  AppendBraceGuids(output, out);
  return true;
}

bool BCDEditConfig::ReadTimeout(bool* present, uint32_t* seconds) {
  std::string output;
  if (!ListStore(&output)) return false;
  *present = FindListedTimeout(output, seconds);
  return true;
}

bool BCDEditConfig::ReadDefault(bool* present, Guid* entry) {
  std::string output;
  if (!ListStore(&output)) return false;
  *present = FindListedDefault(output, entry);
  return true;
}

namespace {

// The value of the boot manager's line `name` in the tool's listing; false when there is none.
bool FindManagerValue(const std::string& output, const std::string& name, std::string* value) {
  // The boot manager's section is the one whose identifier is {bootmgr}'s GUID; its lines come
  // before the next blank line.
  static const char kManager[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
  const std::string lead = name + " ";
  size_t at = 0;
  bool inManager = false;
  // Lines are read one by one; a blank line ends the boot manager's section, and each "identifier"
  // line decides whether the lines after it belong to that section.
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      inManager = false;
      continue;
    }
    if (line.rfind("identifier", 0) == 0) {
      std::string lower;
      // ASCII-only lowercasing, so the GUID matches whatever letter case the tool prints.
      for (char c : line) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      inManager = lower.find(kManager) != std::string::npos || lower.find("{bootmgr}") != std::string::npos;
      continue;
    }
    // lead ends in a blank, so "timeout" does not match a line beginning "timeouts".
    if (!inManager || line.rfind(lead, 0) != 0) continue;
    const size_t first = line.find_first_not_of(' ', lead.size());
    // A name followed only by blanks yields no value and ends the search.
    if (first == std::string::npos) return false;
    *value = line.substr(first);
    return true;
  }
  return false;
}

}  // namespace

bool FindListedTimeout(const std::string& output, uint32_t* seconds) {
  std::string line;
  if (!FindManagerValue(output, "timeout", &line)) return false;
  uint64_t n = 0;
  size_t i = 0;
  // The loop stops once n passes the 32-bit range, so it cannot overflow 64 bits. For example,
  // "30" gives 30; "4294967296" ends with n too large and fails; "30 s" fails because the digits
  // do not reach the line end.
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && n <= 0xFFFFFFFFull; ++i) n = n * 10 + (line[i] - '0');
  if (i == 0 || i != line.size() || n > 0xFFFFFFFFull) return false;
  *seconds = static_cast<uint32_t>(n);
  return true;
}

bool FindListedDefault(const std::string& output, Guid* entry) {
  std::string line;
  if (!FindManagerValue(output, "default", &line)) return false;
  // Each byte widens to one UTF-16 unit, which is exact for the ASCII characters of a GUID.
  const std::u16string wide(line.begin(), line.end());
  return GuidFromString(wide.c_str(), entry);
}

void AppendBraceGuids(const std::string& output, std::vector<Guid>* out) {
  static const char kAllowed[] = "{1234567890abcdefABCDEF-}";
  std::string accumulator;
  bool inside = false;
  for (char c : output) {
    // Each "{" starts a new candidate and drops any unclosed one before it.
    if (c == '{') {
      accumulator.clear();
      inside = true;
      accumulator += c;
    } else if (inside) {
      accumulator += c;
    }
    // Only a closing brace ends a candidate; a "}" seen outside any candidate is ignored.
    if (c != '}') continue;
    // Candidates over 63 bytes, or with letters other than a to f, are dropped (for example,
    // "{bootmgr}" fails on its letters); GuidFromString then decides whether the rest has the GUID
    // form.
    bool accepted = inside && accumulator.size() <= 63;
    for (char a : accumulator)
      if (!std::strchr(kAllowed, a)) accepted = false;
    if (accepted) {
      std::u16string wide(accumulator.begin(), accumulator.end());
      Guid g;
      if (GuidFromString(wide.c_str(), &g)) out->push_back(g);
    }
    // Reset after each "}", whether the candidate was accepted or not.
    accumulator.clear();
    inside = false;
  }
}

// ---- bootsect.exe and bcdboot.exe ----

BootSectFixup* BootSectFixup::Instance() {
  static BootSectFixup* instance = new BootSectFixup;
  return instance;
}

// Extraction happens on the first Instance() call; RunCommand always uses the path set here.
BootSectFixup::BootSectFixup() { ExtractTool("windows/bootsect.exe", u"bootsect.exe", &BootSectToolPath); }

uint32_t BootSectFixup::RunCommand(const char16_t* commandLine) { return RunTool(BootSectToolPath, commandLine); }

BCDBootFixup* BCDBootFixup::Instance() {
  static BCDBootFixup* instance = new BCDBootFixup;
  return instance;
}

BCDBootFixup::BCDBootFixup() { ExtractTool("windows/bcdboot.exe", u"bcdboot.exe", &BCDBootToolPath); }

uint32_t BCDBootFixup::RunCommand(const char16_t* commandLine) { return RunTool(BCDBootToolPath, commandLine); }
