#pragma once
// The one-line edit: caret, selection with mouse and keyboard, clipboard, text from
// the input method (CJK included), read-only and password modes.
#include "ui/label.h"

namespace ui {

class CEditUI : public CLabelUI {
 public:
  CEditUI();
  ~CEditUI() override;
  std::u16string_view GetClass() const override { return u"Edit"; }
  void* GetInterface(std::u16string_view name) override;
  bool IsFocusable() const override { return true; }
  // Every key but Escape, which closes the dialog the field is in.
  bool WantsKey(uint32_t key) const override { return key != VK_ESCAPE; }
  bool TakesTextInput() const override { return true; }

  // Replaces the text; the caret goes to its end.
  void SetText(TextArg text) override;
  bool IsReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly);
  bool IsPasswordMode() const { return password_; }
  void SetPasswordMode(bool password);
  char16_t GetPasswordChar() const { return passwordChar_; }
  void SetPasswordChar(char16_t c);
  // Most UTF-16 units the text may hold (0: no limit).
  int GetMaxChar() const { return maxChar_; }
  void SetMaxChar(int maxChar) { maxChar_ = maxChar < 0 ? 0 : maxChar; }

  // Selection in UTF-16 units; the caret is at `end`.
  void SetSel(int start, int end);
  void SetSelAll();
  int GetSelStart() const;
  int GetSelEnd() const;
  int GetCaretPos() const { return caret_; }
  std::u16string GetSelText() const;
  // Replaces the selection with `text` as typing would (read-only: nothing).
  void ReplaceSel(std::u16string_view text);
  void Copy() const;
  void Cut();
  void Paste();

  void DoEvent(TEventUI& event) override;
  void PaintText(CRenderTarget& target) override;
  void PaintBorder(CRenderTarget& target) override;
  void SetAttribute(TextArg name, TextArg value) override;

 private:
  std::u32string DisplayText() const;  // code points as shown (masked in password mode)
  int CodePointIndex(int unitIndex) const;
  int UnitIndex(int codePointIndex) const;
  int CaretX(int unitIndex) const;  // relative to the text's start
  int UnitAtX(int x) const;         // client x to the nearest caret position
  int PrevPos(int pos) const;
  int NextPos(int pos) const;
  Rect TextRect() const override;
  void MoveCaret(int pos, bool extend);
  void EnsureCaretVisible();
  void UpdateInputRect();
  void RestartCaretBlink();

  bool readOnly_ = false;
  bool password_ = false;
  char16_t passwordChar_ = u'*';
  int maxChar_ = 0;
  int caret_ = 0;
  int anchor_ = 0;
  int scrollX_ = 0;
  bool caretShown_ = false;
  bool dragging_ = false;
  char16_t pendingHigh_ = 0;
  std::u16string composition_;
  Color selectionColor_ = 0x803399FF;
  Color focusBorderColor_ = 0;
};

}  // namespace ui
