/*
 * Loads the program's run-time texts by numeric id from a language XML file inside the zip archive
 * embedded as the skin. The language name comes from the user's UI language, else the configured
 * default, else zh-CN, and only names passing IsSafeLanguageName are taken. The constructor
 * settles that name, opens the archive, falls back to zh-CN.xml when the chosen file is absent,
 * and parses every StringMap/Item pair into a string map whose texts it owns. Find formats an id
 * as decimal text to look it up; the free functions all go through the single table Instance
 * makes.
 */
#include "app/language_table.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/global_config.h"
#include "app/locale_names.h"
#include "app/xml_document.h"
#include "base/memory_zip.h"
#include "platform/embedded_blob.h"
#include "platform/ui_language.h"

namespace {

constexpr const char16_t* kShippedLanguage = u"zh-CN";

// Copies at most `units - 1` characters and always terminates; a null name gives the empty string.
// With units 4, "zh-CN" becomes "zh-".
void CopyName(char16_t* out, size_t units, const char16_t* name) {
  size_t i = 0;
  for (; name != nullptr && name[i] != u'\0' && i + 1 < units; ++i) out[i] = name[i];
  out[i] = u'\0';
}

}  // namespace

LanguageTable& LanguageTable::Instance() {
  // The lambda runs once, on the first call, under the language's thread-safe static
  // initialisation; the table is never deleted.
  static LanguageTable* table = [] {
    platform::EmbeddedBlob skin = platform::FindEmbeddedBlob("SKIN");
    std::u16string ui = platform::GetUserUILanguageName();
    WideString fallback = GlobalConfig::Instance().GetDefaultLanguage();
    return new LanguageTable(skin.data, skin.size, ui.c_str(), fallback.GetText());
  }();
  return *table;
}

LanguageTable::LanguageTable(const void* skin, size_t skinSize, const char16_t* uiLanguage,
                             const char16_t* defaultLanguage) {
  // The name ends up in skin paths: only a name of letters, digits and hyphens is taken.
  const char16_t* name = kShippedLanguage;
  if (IsSafeLanguageName(uiLanguage))
    name = uiLanguage;
  else if (IsSafeLanguageName(defaultLanguage))
    name = defaultLanguage;
  CopyName(languageName_, std::size(languageName_), name);

  MemoryZip zip;
  // Without a skin or with an archive that will not open, the table keeps the chosen name but
  // holds no texts, so every Find returns null.
  if (skin == nullptr || !zip.Open(skin, skinSize)) return;
  WideString file(languageName_);
  file.Append(u".xml");
  // The name falls back together with the file, so LayoutPath points at the zh-CN layouts that
  // match the texts actually loaded.
  if (!zip.Contains(file)) {
    CopyName(languageName_, std::size(languageName_), kShippedLanguage);
    file = u"zh-CN.xml";
  }
  uint32_t size = 0;
  void* xml = zip.ReadEntry(file, &size);
  if (xml == nullptr) return;
  LoadLanguageFile(static_cast<const char*>(xml), size);
  std::free(xml);
}

LanguageTable::~LanguageTable() {
  // The map is emptied first so it never points at texts already freed.
  texts_.RemoveAll();
  for (char16_t* text : owned_) std::free(text);
}

void LanguageTable::LoadLanguageFile(const char* xml, size_t length) {
  XmlDocument doc;
  if (!doc.Parse(xml, length)) return;
  for (auto map = XmlDocument::FirstChild(doc.Root(), "StringMap"); map;
       map = XmlDocument::NextSibling(map, "StringMap")) {
    for (auto item = XmlDocument::FirstChild(map, "Item"); item; item = XmlDocument::NextSibling(item, "Item")) {
      const char* name = XmlDocument::Attribute(item, "name");
      const char* value = XmlDocument::Attribute(item, "value");
      if (name == nullptr || value == nullptr) continue;
      WideString key = WideString::FromUtf8(name);
      if (texts_.Find(key) != nullptr) continue;  // the first definition stays
      char16_t* text = Utf8ToWide(value);
      if (text == nullptr) continue;
      // A text the map refuses is freed at once, so owned_ holds exactly the texts the map points
      // at.
      if (texts_.Insert(key, text))
        owned_.push_back(text);
      else
        std::free(text);
    }
  }
}

const char16_t* LanguageTable::Find(uint32_t id) const {
  char16_t key[16];
  // The id becomes its decimal text, e.g. 1203 gives "1203", the form the Item's name attribute
  // carries; 16 units hold any uint32_t's ten digits.
  WideSprintf(key, std::size(key), u"%u", id);
  return static_cast<const char16_t*>(texts_.Find(key));
}

const char16_t* LanguageTable::LayoutPath(const char16_t* fileName) {
  // One static buffer, so the result is valid only until the next call, from any thread.
  static char16_t path[kLayoutPathUnits];
  WideSprintf(path, std::size(path), u"%ls/%ls", Instance().GetLanguageName(), fileName ? fileName : u"");
  return path;
}

const char16_t* GetLocalizedText(uint32_t id) { return GetLocalizedTextOr(id, u""); }

const char16_t* GetLocalizedTextOr(uint32_t id, const char16_t* fallback) {
  const char16_t* text = LanguageTable::Instance().Find(id);
  return text != nullptr ? text : fallback;
}

bool HasLocalizedText(uint32_t id) { return LanguageTable::Instance().Find(id) != nullptr; }
