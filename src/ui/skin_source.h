#pragma once
// Where the kit reads its skin: layouts, pictures and the language file, each by a
// relative path with "/" separators ("zh-CN/main.xml", "skin_icon_win7.png").
// The program hands over the skin ZIP held in memory; tests use a folder or a ZIP
// they build themselves.
#include <memory>
#include <string>
#include <string_view>

namespace ui {

class SkinSource {
 public:
  virtual ~SkinSource() = default;
  // Reads a whole entry. False when it is missing or cannot be read.
  virtual bool Read(std::string_view relativePath, std::string* bytes) const = 0;
  virtual bool Exists(std::string_view relativePath) const = 0;
};

// A folder of the host file system. Paths that climb out of it ("..", absolute
// paths) are refused.
class FolderSkinSource : public SkinSource {
 public:
  explicit FolderSkinSource(std::string folder);
  bool Read(std::string_view relativePath, std::string* bytes) const override;
  bool Exists(std::string_view relativePath) const override;

 private:
  bool HostPath(std::string_view relativePath, std::string* out) const;
  std::string folder_;
};

// Normalises a skin path: "\" becomes "/", "./" parts and repeated separators go.
// False for an empty path, an absolute path or one with a ".." part.
bool NormalizeSkinPath(std::string_view path, std::string* out);

// The skin the whole kit reads from (UI thread). Replacing it drops the kit's
// cached pictures.
void SetSkinSource(std::unique_ptr<SkinSource> source);
const SkinSource* GetSkinSource();
bool HasSkinSource();

bool ReadSkinFile(std::string_view relativePath, std::string* bytes);
bool SkinFileExists(std::string_view relativePath);

}  // namespace ui
