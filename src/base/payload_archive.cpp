/*
 * Keeps one process-wide PayloadArchive whose archive is a resource embedded in the executable. It
 * serves entries as memory blocks, as single files or as whole folders written to disk. Every
 * access to the instance pointer and the archive takes one mutex, because reading walks the
 * archive's current entry. ExtractFolder visits every entry under a name prefix, refuses unsafe
 * relative paths, makes parent folders with CreateParentFolders and writes each file whole.
 */
#include "base/payload_archive.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/debug_log.h"
#include "platform/embedded_blob.h"
#include "platform/files.h"
#include "platform/path_case.h"

namespace {

// One lock for the instance pointer and every request: the reader keeps a current entry.
std::mutex& PayloadLock() {
  static std::mutex lock;
  return lock;
}
PayloadArchive* g_payload = nullptr;

bool WriteWholeFile(const char16_t* path, const void* data, uint32_t size) {
  auto file = platform::File::Open(path, platform::kAccessWrite, 0, platform::CreateDisposition::CreateAlways);
  if (!file) return false;
  size_t written = 0;
  // Success needs every byte written and the close to succeed.
  return file->Write(data, size, &written) && written == size && file->Close();
}

}  // namespace

PayloadArchive* PayloadArchive::Instance() {
  std::lock_guard<std::mutex> hold(PayloadLock());
  // Created on first use. ReleaseInstance deletes it, and a later Instance call builds a new one.
  if (g_payload == nullptr) g_payload = new PayloadArchive();
  return g_payload;
}

void PayloadArchive::ReleaseInstance() {
  std::lock_guard<std::mutex> hold(PayloadLock());
  delete g_payload;
  g_payload = nullptr;
}

PayloadArchive::PayloadArchive() {
  platform::EmbeddedBlob blob = platform::FindEmbeddedBlob("DADA");
  if (blob.data == nullptr) {
    DebugLog("payload: not found\n");
    return;
  }
  // On failure the archive stays closed and IsOpen reports false.
  if (!zip_.Open(blob.data, blob.size)) DebugLog("payload: cannot open the archive\n");
}

bool PayloadArchive::IsOpen() const {
  std::lock_guard<std::mutex> hold(PayloadLock());
  return zip_.IsOpen();
}

void* PayloadArchive::ReadFile(const char* name, uint32_t* size) {
  std::lock_guard<std::mutex> hold(PayloadLock());
  return zip_.ReadEntry(name, size);
}

bool PayloadArchive::ExtractFile(const char* name, const char16_t* path) {
  uint32_t size = 0;
  // ReadFile holds the lock only while reading; the file is written after the lock is released.
  void* data = ReadFile(name, &size);
  if (data == nullptr) return false;
  bool ok = WriteWholeFile(path, data, size);
  std::free(data);
  return ok;
}

bool IsSafeEntryPath(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '/' || name[0] == '\\') return false;
  if (std::strchr(name, ':') != nullptr) return false;  // drive parts and streams
  for (const char* p = name; *p != '\0';) {
    const char* end = p;
    while (*end != '\0' && *end != '/' && *end != '\\') ++end;
    size_t n = static_cast<size_t>(end - p);
    // Example: "a/../b" fails at the ".." component, while "a/b.txt" passes.
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
    p = *end ? end + 1 : end;
  }
  return true;
}

bool PayloadArchive::ExtractFolder(const char* prefix, const char16_t* folder) {
  if (prefix == nullptr || folder == nullptr) return false;
  std::lock_guard<std::mutex> hold(PayloadLock());
  if (!zip_.IsOpen()) {
    DebugLog("payload: not open, nothing extracted for %s\n", prefix);
    return false;
  }
  size_t prefixLength = std::strlen(prefix);
  int attempted = 0, written = 0;
  WideString base(folder);
  // Ensures exactly one backslash between the folder and each entry's relative name.
  if (base.IsEmpty() || base.GetText()[base.GetLength() - 1] != u'\\') base.Append(u"\\");
  ZipMemoryReader::EntryInfo info;
  for (bool more = zip_.GoToFirst(); more; more = zip_.GoToNext()) {
    if (!zip_.CurrentInfo(&info)) continue;
    if (info.name.compare(0, prefixLength, prefix) != 0) continue;
    std::string rest = info.name.substr(prefixLength);
    if (rest.empty()) continue;  // the prefix's own folder entry
    bool isFolder = rest.back() == '/';
    // Files are counted before the safety, length and folder checks, so any refused or failed file
    // makes the result false.
    if (!isFolder) ++attempted;
    if (!IsSafeEntryPath(rest.c_str()) || info.name.size() > 255) {
      DebugLog("payload: refused entry %.255s\n", info.name.c_str());
      continue;
    }
    WideString target = base + WideString::FromAnsi(rest.c_str());
    target.Replace(u"/", u"\\");
    // A name on the volume in another letter case is the same name to Windows: it is used, never doubled.
    target = platform::SpellAsOnVolume(target).c_str();
    if (!CreateParentFolders(target)) {
      DebugLog("payload: cannot make the folders of %.255s\n", info.name.c_str());
      continue;
    }
    if (isFolder) continue;  // made by CreateParentFolders
    uint32_t size = 0;
    void* data = zip_.ReadCurrent(&size);
    if (data == nullptr) {
      DebugLog("payload: cannot read %.255s\n", info.name.c_str());
      continue;
    }
    if (WriteWholeFile(target, data, size))
      ++written;
    else
      DebugLog("payload: cannot write %.255s\n", info.name.c_str());
    std::free(data);
  }
  if (attempted == 0) DebugLog("payload: no entry below %s\n", prefix);
  // Example: 3 files attempted and 2 written gives false, and a prefix with only folder entries
  // gives false too.
  return attempted > 0 && attempted == written;
}

bool CreateParentFolders(WideString path) {
  const char16_t* text = path.GetText();
  int last = -1;
  for (int i = 0; text[i] != u'\0'; ++i) {
    if (text[i] == u'\\') last = i;
  }
  // No folder part, or a path that starts at the root of the current drive: nothing is made.
  if (last <= 0 || text[0] == u'\\') return true;
  WideString parent = path.Left(last);
  const char16_t* p = parent.GetText();
  int length = parent.GetLength();
  bool first = true;
  // Example: for C:\a\b\f.txt the last backslash is at 6, so the parent is C:\a\b. The loop skips
  // "C:" and then makes C:\a and C:\a\b in turn.
  for (int i = 0; i <= length; ++i) {
    if (i < length && p[i] != u'\\') continue;
    if (first) {  // the first component (a drive such as "C:") is never made
      first = false;
      continue;
    }
    WideString prefix = parent.Left(i);
    if (prefix.IsEmpty()) continue;
    // A failed create still counts as success when the folder exists afterwards, such as one made
    // meanwhile by another thread.
    if (!platform::FolderExists(prefix) && !platform::CreateFolder(prefix) && !platform::FolderExists(prefix))
      return false;
  }
  return true;
}
