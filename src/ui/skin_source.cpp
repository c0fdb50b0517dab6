/*
 * Checks skin paths and reads skin entries from one process-wide source. NormalizeSkinPath rejects
 * absolute, drive-letter and ".." paths and rebuilds the rest with "/" separators.
 * FolderSkinSource joins the result to its folder and reads only regular files. The free functions
 * route every read through the source given to SetSkinSource and fail while none is set.
 */
#include "ui/skin_source.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/host_files.h"
#include "ui/render.h"

namespace ui {

namespace {
std::unique_ptr<SkinSource>& CurrentSource() {
  // Created on first call and empty until SetSkinSource stores a source.
  static std::unique_ptr<SkinSource> source;
  return source;
}
}  // namespace

bool NormalizeSkinPath(std::string_view path, std::string* out) {
  std::vector<std::string> parts;
  std::string part;
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return false;
  // A ':' as the second character marks a drive path such as "C:x", which is refused.
  if (path.size() >= 2 && path[1] == ':') return false;
  // Ends one path part: "." and empty parts from repeated separators are dropped, and ".." fails
  // the whole path. For example, "a\\.\\b//c" yields "a/b/c".
  auto flush = [&]() -> bool {
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    part.clear();
    return true;
  };
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!flush()) return false;
    } else if (c == '\0') {
      // An embedded NUL makes the path invalid.
      return false;
    } else {
      part += c;
    }
  }
  // The last part has no separator after it, so it is flushed here; a path that leaves no parts,
  // such as "./", fails.
  if (!flush() || parts.empty()) return false;
  out->clear();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) *out += '/';
    *out += parts[i];
  }
  return true;
}

FolderSkinSource::FolderSkinSource(std::string folder) : folder_(std::move(folder)) {}

bool FolderSkinSource::HostPath(std::string_view relativePath, std::string* out) const {
  std::string norm;
  if (!NormalizeSkinPath(relativePath, &norm)) return false;
  *out = folder_ + "/" + norm;
  return true;
}

bool FolderSkinSource::Read(std::string_view relativePath, std::string* bytes) const {
  std::string host;
  if (!HostPath(relativePath, &host)) return false;
  // Only regular files are read, so a directory counts as missing.
  if (!platform::IsHostRegularFile(host)) return false;
  std::ifstream f(host, std::ios::binary);
  if (!f) return false;
  bytes->assign(std::istreambuf_iterator<char>(f), {});
  // A read error after opening reports false, even though bytes may already hold part of the file.
  return !f.bad();
}

bool FolderSkinSource::Exists(std::string_view relativePath) const {
  std::string host;
  if (!HostPath(relativePath, &host)) return false;
  return platform::IsHostRegularFile(host);
}

void SetSkinSource(std::unique_ptr<SkinSource> source) {
  CurrentSource() = std::move(source);
  // Cached pictures may come from the old source, so they are dropped.
  ClearImageCache();
}

const SkinSource* GetSkinSource() { return CurrentSource().get(); }

bool HasSkinSource() { return CurrentSource() != nullptr; }

bool ReadSkinFile(std::string_view relativePath, std::string* bytes) {
  const SkinSource* s = GetSkinSource();
  return s && s->Read(relativePath, bytes);
}

bool SkinFileExists(std::string_view relativePath) {
  const SkinSource* s = GetSkinSource();
  return s && s->Exists(relativePath);
}

}  // namespace ui
