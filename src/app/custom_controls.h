#pragma once
// The main window's own controls: the password field with its fixed hint picture and the list of
// local system images (one row per file with its size and creation time).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// The files are looked at on threads of their own (volume_question.h), never on the window's: a row
// is there at once, in call order, and is filled in, or taken away for a folder or a missing path,
// when its volume answers. A volume that has not answered after the bound says so in the row, which
// cannot be ticked until it does. One question at a time per volume, for every row waiting on it.
class CImageFileListUI final : public ui::CListUI {
 public:
  explicit CImageFileListUI(ui::CPaintManagerUI* manager);
  ~CImageFileListUI() override;
  std::u16string_view GetClass() const override { return u"CImageFileListUI"; }
  void* GetInterface(std::u16string_view name) override;
  void DoEvent(ui::TEventUI& event) override;
  // Adds a row for a file (program path), kept once the file is found to exist and not to be a
  // folder; false when no row was made.
  bool AddFile(const char16_t* path);

  // What a row says while its volume does not answer (in its size column).
  static constexpr const char16_t* kNotAnsweringText = u"没有响应";

 private:
  struct RowsQuestion;
  using PendingRow = std::pair<uintptr_t, std::u16string>;  // the row's tag, its path

  void AskNext(char16_t letter);
  void TakeAnswer(const std::shared_ptr<RowsQuestion>& q);
  void SayNotAnswering(uintptr_t tag);
  ui::CControlUI* RowOf(uintptr_t tag) const;

  ui::CPaintManagerUI* manager_;
  ui::CDialogBuilder rowBuilder_;
  // Answers reach the list through this cell, emptied when the list goes.
  std::shared_ptr<CImageFileListUI*> self_;
  std::map<char16_t, std::shared_ptr<RowsQuestion>> asking_;  // the question open on each volume
  std::map<char16_t, std::vector<PendingRow>> waiting_;       // rows for its next question
  uintptr_t nextTag_ = 1;
};

// "YYYY-MM-DD hh:mm:ss" of a file time (100-ns units since 1601-01-01), in UTC.
std::u16string FormatFileTimeUtc(uint64_t fileTime);
