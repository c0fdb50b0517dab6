#pragma once
// The main window's own controls: the password field with its fixed hint picture and the list of
// local system images (one row per file with its size and creation time).
#include <cstdint>
#include <string>

#include "ui/ui_kit.h"

class CPasswordEditUI final : public ui::CEditUI {
 public:
  CPasswordEditUI() { SetPasswordMode(true); }
  std::u16string_view GetClass() const override { return u"CPasswordEditUI"; }
  void* GetInterface(std::u16string_view name) override;
  void SetAttribute(ui::TextArg name, ui::TextArg value) override;
  // The background, then the hint picture, whatever the field holds.
  void PaintBkImage(ui::CRenderTarget& target) override;
  const std::u16string& GetHintImage() const { return hintImage_; }

 private:
  std::u16string hintImage_;
};

class CImageFileListUI final : public ui::CListUI {
 public:
  explicit CImageFileListUI(ui::CPaintManagerUI* manager) : manager_(manager) {}
  std::u16string_view GetClass() const override { return u"CImageFileListUI"; }
  void* GetInterface(std::u16string_view name) override;
  // Adds a row for an existing file (program path); false for a folder or a missing path.
  bool AddFile(const char16_t* path);

 private:
  ui::CPaintManagerUI* manager_;
  ui::CDialogBuilder rowBuilder_;
};

// "YYYY-MM-DD hh:mm:ss" of a file time (100-ns units since 1601-01-01), in UTC.
std::u16string FormatFileTimeUtc(uint64_t fileTime);
