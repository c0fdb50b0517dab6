#include "app/custom_controls.h"

#include <cstdio>
#include <ctime>

#include "app/language_table.h"
#include "base/wide_string.h"
#include "disk/drive_access.h"
#include "platform/files.h"

using namespace ui;

void* CPasswordEditUI::GetInterface(std::u16string_view name) {
  if (name == u"PasswordEditUI") return this;
  return CEditUI::GetInterface(name);
}

void CPasswordEditUI::SetAttribute(TextArg name, TextArg value) {
  CEditUI::SetAttribute(name, value);
  if (name == u"hintimage") hintImage_ = std::u16string(value);
}

void CPasswordEditUI::PaintBkImage(CRenderTarget& target) {
  CEditUI::PaintBkImage(target);
  if (!hintImage_.empty()) DrawImage(target, hintImage_);
}

void* CImageFileListUI::GetInterface(std::u16string_view name) {
  if (name == u"ImageFileListUI") return this;
  return CListUI::GetInterface(name);
}

std::u16string FormatFileTimeUtc(uint64_t fileTime) {
  // 11644473600 s lie between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochDelta = 11644473600LL;
  std::time_t seconds = static_cast<std::time_t>(static_cast<int64_t>(fileTime / 10000000ULL) - kEpochDelta);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

bool CImageFileListUI::AddFile(const char16_t* path) {
  platform::PathInfo info;
  if (!path || !platform::GetPathInfo(path, &info) || (info.attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  CControlUI* row = rowBuilder_.IsLoaded()
                        ? rowBuilder_.Create(nullptr, manager_)
                        : rowBuilder_.Create(LanguageTable::LayoutPath(u"el.xml"), nullptr, manager_);
  if (!row) return false;
  if (!Add(row)) return false;
  if (CControlUI* name = manager_->FindSubControlByName(row, u"el_name")) name->SetText(path);
  WideString size;
  FormatSizeText(&size, true, info.size);
  if (CControlUI* s = manager_->FindSubControlByName(row, u"el_size")) s->SetText(size);
  if (CControlUI* t = manager_->FindSubControlByName(row, u"el_timestamp"))
    t->SetText(FormatFileTimeUtc(info.creationTime));
  return true;
}
