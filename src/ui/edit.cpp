/*
 * A single-line text field that keeps its text in UTF-16 with a caret and an anchor, both UTF-16
 * indices; the selection is the range between them. Mouse and key events in DoEvent move these
 * indices through MoveCaret, which keeps the caret in view, restarts the blink and tells the input
 * method where the caret is. Typing, deleting, cutting and pasting all change the text through
 * ReplaceSel, and SetText replaces it whole. Measuring and painting work on code points, so
 * CodePointIndex and UnitIndex convert between the two index kinds, and PrevPos and NextPos step
 * over a surrogate pair as one character.
 */
#include "ui/edit.h"

#include <algorithm>

#include "ui/message_loop.h"
#include "ui/paint_manager.h"
#include "ui/render.h"
#include "ui/ui_text.h"

namespace ui {

namespace {
// Timer id for the caret blink; the timer case in DoEvent checks wParam against it.
constexpr unsigned kCaretTimer = 1;
constexpr unsigned kCaretBlinkMs = 500;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Turns code points back into UTF-16 by way of UTF-8.
std::u16string ToUtf16(std::u32string_view cps) { return FromUtf8(ToUtf8(cps)); }
}  // namespace

// Replaces the label's defaults with a white background, a grey one-pixel border, 4 pixels of text
// padding on the left and right, and single-line, vertically centred text.
CEditUI::CEditUI() {
  cursor_ = CursorKind::IBeam;
  bkColor_ = 0xFFFFFFFF;
  borderColor_ = 0xFFA0A0A0;
  borderSize_ = 1;
  textPadding_ = {4, 0, 4, 0};
  textStyle_ = DT_SINGLELINE | DT_VCENTER;
}

CEditUI::~CEditUI() {
  // Ends the text input session that gaining focus started, if the field still has focus when it
  // is destroyed.
  if (IsFocused()) StopTextInput();
}

void* CEditUI::GetInterface(std::u16string_view name) {
  if (name == u"Edit") return this;
  return CLabelUI::GetInterface(name);
}

// Line breaks are dropped because the field holds a single line; for example "a\r\nb" becomes
// "ab". The composition is cleared, and the view scrolls back so the caret at the end is shown.
void CEditUI::SetText(TextArg text) {
  std::u16string clean;
  for (char16_t c : text) {
    if (c != u'\r' && c != u'\n') clean += c;
  }
  text_ = clean;
  caret_ = anchor_ = static_cast<int>(text_.size());
  scrollX_ = 0;
  composition_.clear();
  EnsureCaretVisible();
  Invalidate();
}

void CEditUI::SetReadOnly(bool readOnly) {
  readOnly_ = readOnly;
  Invalidate();
}

void CEditUI::SetPasswordMode(bool password) {
  password_ = password;
  Invalidate();
}

void CEditUI::SetPasswordChar(char16_t c) {
  passwordChar_ = c;
  Invalidate();
}

int CEditUI::GetSelStart() const { return std::min(anchor_, caret_); }
int CEditUI::GetSelEnd() const { return std::max(anchor_, caret_); }

void CEditUI::SetSel(int start, int end) {
  int n = static_cast<int>(text_.size());
  // A position outside 0..n goes to the end of the text rather than to the nearer end. For
  // example, with 5 units SetSel(-1, 3) gives anchor 5 and caret 3, so units 3 to 5 are selected.
  // A position on a low surrogate moves back one unit so it does not split a pair.
  auto fix = [&](int p) {
    if (p < 0 || p > n) p = n;
    if (p > 0 && p < n && IsLowSurrogate(text_[static_cast<size_t>(p)])) --p;
    return p;
  };
  anchor_ = fix(start);
  caret_ = fix(end);
  EnsureCaretVisible();
  Invalidate();
}

void CEditUI::SetSelAll() { SetSel(0, static_cast<int>(text_.size())); }

std::u16string CEditUI::GetSelText() const {
  return text_.substr(static_cast<size_t>(GetSelStart()), static_cast<size_t>(GetSelEnd() - GetSelStart()));
}

// Line breaks are stripped as in SetText, so pasted lines are joined into one.
void CEditUI::ReplaceSel(std::u16string_view text) {
  if (readOnly_) return;
  std::u16string insert;
  for (char16_t c : text) {
    if (c != u'\r' && c != u'\n') insert += c;
  }
  size_t start = static_cast<size_t>(GetSelStart());
  size_t end = static_cast<size_t>(GetSelEnd());
  if (maxChar_ > 0) {
    // The room is the limit less what remains once the selection is removed, and never less than
    // zero. For example, with maxChar_ 10, 8 units of text and 2 selected, the room is 10 - 6 = 4.
    size_t room = static_cast<size_t>(maxChar_) - std::min(static_cast<size_t>(maxChar_), text_.size() - (end - start));
    if (insert.size() > room) {
      insert.resize(room);
      // A cut that leaves a lone high surrogate at the end drops that unit as well.
      if (!insert.empty() && IsHighSurrogate(insert.back())) insert.pop_back();
    }
  }
  text_.replace(start, end - start, insert);
  // The caret lands after the inserted text, with no selection left.
  caret_ = anchor_ = static_cast<int>(start + insert.size());
  EnsureCaretVisible();
  Invalidate();
}

void CEditUI::Copy() const {
  // Nothing is copied from a password field or from an empty selection, so the masked text does
  // not reach the clipboard.
  if (password_ || GetSelStart() == GetSelEnd()) return;
  SetClipboardText(GetSelText());
}

void CEditUI::Cut() {
  if (password_ || readOnly_ || GetSelStart() == GetSelEnd()) return;
  // Copies first and then deletes the selection; in a password or read-only field nothing happens.
  Copy();
  ReplaceSel(u"");
}

void CEditUI::Paste() {
  if (readOnly_) return;
  std::u16string text = GetClipboardText();
  if (!text.empty()) ReplaceSel(text);
}

// In password mode each code point, not each unit, becomes one mask character, so a surrogate pair
// shows as a single '*'.
std::u32string CEditUI::DisplayText() const {
  std::u32string cps = ToCodePoints(text_);
  if (password_) std::fill(cps.begin(), cps.end(), static_cast<char32_t>(passwordChar_));
  return cps;
}

// Counts the code points in the first unitIndex units. A low surrogate is counted only when it
// does not follow a high one. For example, for "a", a surrogate pair and "b" (4 units), index 3
// gives 2.
int CEditUI::CodePointIndex(int unitIndex) const {
  int count = 0;
  for (int i = 0; i < unitIndex && i < static_cast<int>(text_.size()); ++i) {
    if (!(IsLowSurrogate(text_[static_cast<size_t>(i)]) && i > 0 &&
          IsHighSurrogate(text_[static_cast<size_t>(i) - 1]))) {
      ++count;
    }
  }
  return count;
}

// The inverse of CodePointIndex, stepping with NextPos. It stops at the end of the text, so a
// value that is too large gives the text's length.
int CEditUI::UnitIndex(int codePointIndex) const {
  int i = 0;
  int n = static_cast<int>(text_.size());
  for (int cp = 0; cp < codePointIndex && i < n; ++cp) i = NextPos(i);
  return i;
}

// Steps back one unit, and one more when that unit is the low half of a pair. Position 0 stays 0.
int CEditUI::PrevPos(int pos) const {
  if (pos <= 0) return 0;
  --pos;
  if (pos > 0 && IsLowSurrogate(text_[static_cast<size_t>(pos)]) &&
      IsHighSurrogate(text_[static_cast<size_t>(pos) - 1])) {
    --pos;
  }
  return pos;
}

// Steps forward one unit, and past the low half when it lands inside a pair. The text's length
// stays as it is.
int CEditUI::NextPos(int pos) const {
  int n = static_cast<int>(text_.size());
  if (pos >= n) return n;
  ++pos;
  if (pos < n && IsLowSurrogate(text_[static_cast<size_t>(pos)]) &&
      IsHighSurrogate(text_[static_cast<size_t>(pos) - 1])) {
    ++pos;
  }
  return pos;
}

Rect CEditUI::TextRect() const { return pos_.Deflate(textPadding_); }

// Pixel width of the shown code points (masked in password mode) before the unit index, in the
// control's font.
int CEditUI::CaretX(int unitIndex) const {
  TextMetrics metrics(FontOf(font_));
  std::u32string shown = DisplayText();
  return metrics.Width(std::u32string_view(shown).substr(0, static_cast<size_t>(CodePointIndex(unitIndex))));
}

// Turns the client x into an offset in the scrolled text, then walks the glyphs until x falls
// before the middle of the next glyph. A click on the left half of a glyph puts the caret before
// it, and a click on the right half puts it after. For example, with advances 10 and 10 and rel
// 14, the walk passes the first glyph (14 is not below 5) and stops at the second (14 is below
// 15), giving index 1.
int CEditUI::UnitAtX(int x) const {
  TextMetrics metrics(FontOf(font_));
  std::u32string shown = DisplayText();
  int rel = x - TextRect().left + scrollX_;
  int pos = 0;
  size_t i = 0;
  for (; i < shown.size(); ++i) {
    int adv = metrics.Advance(shown[i]);
    if (rel < pos + adv / 2) break;
    pos += adv;
  }
  return UnitIndex(static_cast<int>(i));
}

// Scrolls only as far as it needs to. A caret past the right edge ends up in the last pixel
// column, and a caret left of the view becomes the view's start. For example, with width 100,
// caret x 150 and scroll 0, scrollX_ becomes 51. An empty text width changes nothing.
void CEditUI::EnsureCaretVisible() {
  int width = TextRect().Width();
  if (width <= 0) return;
  int x = CaretX(caret_);
  if (x - scrollX_ > width - 1) scrollX_ = x - width + 1;
  if (x < scrollX_) scrollX_ = x;
  if (scrollX_ < 0) scrollX_ = 0;
}

// Hands the input method a one-pixel-wide rectangle at the caret, in the same coordinates as
// TextRect. Nothing is sent unless the field has focus and a manager.
void CEditUI::UpdateInputRect() {
  if (!IsFocused() || !manager_) return;
  Rect tr = TextRect();
  int x = tr.left - scrollX_ + CaretX(caret_);
  StartTextInput(manager_->GetWindowId(), {x, tr.top, x + 1, tr.bottom});
}

// Shows the caret at once and sets the blink timer again.
void CEditUI::RestartCaretBlink() {
  caretShown_ = true;
  if (manager_) manager_->SetTimer(this, kCaretTimer, kCaretBlinkMs);
  Invalidate();
}

void CEditUI::MoveCaret(int pos, bool extend) {
  caret_ = pos;
  // With extend set the anchor stays where it is, so a move with Shift held grows or shrinks the
  // selection.
  if (!extend) anchor_ = pos;
  EnsureCaretVisible();
  RestartCaretBlink();
  UpdateInputRect();
}

void CEditUI::DoEvent(TEventUI& event) {
  bool shift = (event.wKeyState & MK_SHIFT) != 0;
  bool ctrl = (event.wKeyState & MK_CONTROL) != 0;
  switch (event.Type) {
    case UIEVENT_SETFOCUS:
      RestartCaretBlink();
      UpdateInputRect();
      return;
    case UIEVENT_KILLFOCUS:
      // Clears the blink, the composition, a waiting high surrogate and any drag, so none of them
      // carries over into the next focus.
      if (manager_) manager_->KillTimer(this, kCaretTimer);
      caretShown_ = false;
      composition_.clear();
      pendingHigh_ = 0;
      dragging_ = false;
      StopTextInput();
      Invalidate();
      return;
    case UIEVENT_TIMER:
      if (event.wParam == kCaretTimer) {
        caretShown_ = !caretShown_;
        Invalidate();
      }
      return;
    case UIEVENT_BUTTONDOWN:
      if (!IsEnabled()) return;
      // With Shift held, a click extends the selection from the existing anchor.
      MoveCaret(UnitAtX(event.ptMouse.x), shift);
      dragging_ = true;
      return;
    case UIEVENT_DBLCLICK:
      if (!IsEnabled()) return;
      // A double click selects all the text, not a word.
      SetSelAll();
      return;
    case UIEVENT_MOUSEMOVE:
      if (dragging_) MoveCaret(UnitAtX(event.ptMouse.x), true);
      return;
    case UIEVENT_BUTTONUP:
      dragging_ = false;
      return;
    case UIEVENT_KEYDOWN:
      switch (event.chKey) {
        case VK_LEFT:
          // With a selection and no Shift, the caret goes to the selection's start instead of
          // moving one character.
          if (!shift && caret_ != anchor_)
            MoveCaret(GetSelStart(), false);
          else
            MoveCaret(PrevPos(caret_), shift);
          return;
        case VK_RIGHT:
          if (!shift && caret_ != anchor_)
            MoveCaret(GetSelEnd(), false);
          else
            MoveCaret(NextPos(caret_), shift);
          return;
        case VK_HOME:
          MoveCaret(0, shift);
          return;
        case VK_END:
          MoveCaret(static_cast<int>(text_.size()), shift);
          return;
        case VK_BACK:
          if (readOnly_) return;
          // With no selection, the anchor is moved one character back so ReplaceSel deletes that
          // character. At position 0 the range stays empty and nothing is removed.
          if (caret_ == anchor_) anchor_ = PrevPos(caret_);
          ReplaceSel(u"");
          RestartCaretBlink();
          return;
        case VK_DELETE:
          if (readOnly_) return;
          // Same as Backspace, but forward; at the end of the text nothing is removed.
          if (caret_ == anchor_) anchor_ = NextPos(caret_);
          ReplaceSel(u"");
          RestartCaretBlink();
          return;
        case VK_RETURN:
          // The window decides what Enter in a field does.
          if (manager_) manager_->SendNotify(this, u"return");
          return;
        // These letter cases act only when Ctrl is held.
        case 'A':
          if (ctrl) SetSelAll();
          return;
        case 'C':
          if (ctrl) Copy();
          return;
        case 'X':
          if (ctrl) Cut();
          return;
        case 'V':
          if (ctrl) Paste();
          UpdateInputRect();
          return;
        default:
          return;
      }
    case UIEVENT_CHAR: {
      char16_t c = event.chKey;
      // With Ctrl held or a read-only field nothing is inserted. A high surrogate waits for the
      // next character. A low surrogate is inserted only together with a waiting high one, so a
      // lone half is dropped.
      if (ctrl || readOnly_) return;
      if (IsHighSurrogate(c)) {
        pendingHigh_ = c;
        return;
      }
      std::u16string insert;
      if (IsLowSurrogate(c)) {
        if (!pendingHigh_) return;
        insert = {pendingHigh_, c};
      } else if (c >= 0x20 && c != 0x7F) {
        insert = std::u16string(1, c);
      }
      pendingHigh_ = 0;
      if (insert.empty()) return;
      ReplaceSel(insert);
      RestartCaretBlink();
      UpdateInputRect();
      return;
    }
    case UIEVENT_IME_COMPOSITION:
      // The composition is only kept for painting at the caret; text_ is not changed here.
      composition_ = event.text;
      Invalidate();
      return;
    default:
      CLabelUI::DoEvent(event);
  }
}

// Draws the shown text with the composition inserted at the caret, shifted left by scrollX_,
// centred vertically and clipped to the text rectangle. The selection is painted behind the text
// only while the field has focus. The composition is underlined with a one-pixel line, and the
// caret is drawn after it.
void CEditUI::PaintText(CRenderTarget& target) {
  FontSpec font = FontOf(font_);
  TextMetrics metrics(font);
  if (!metrics.Valid()) return;
  Rect tr = TextRect();
  if (tr.IsEmpty()) return;
  bool focused = IsFocused();
  std::u32string shown = DisplayText();
  size_t caretCp = static_cast<size_t>(CodePointIndex(caret_));
  std::u32string composing = focused ? ToCodePoints(composition_) : std::u32string();
  std::u32string drawn = shown;
  // The composition goes in at a code-point index, because drawn holds code points.
  drawn.insert(caretCp, composing);
  int lineHeight = metrics.LineHeight();
  int x0 = tr.left - scrollX_;
  int y = tr.top + (tr.Height() - lineHeight) / 2;
  target.PushClip(tr);
  if (focused && caret_ != anchor_) {
    int a = CaretX(GetSelStart());
    int b = CaretX(GetSelEnd());
    target.FillRect({x0 + a, y, x0 + b, y + lineHeight}, selectionColor_);
  }
  target.DrawTextLine(x0, y, ToUtf16(drawn), font, CurrentTextColor());
  // The caret is measured on the text without the composition, then moved past the composition's
  // width.
  int caretX = x0 + metrics.Width(std::u32string_view(shown).substr(0, caretCp));
  if (!composing.empty()) {
    int w = metrics.Width(composing);
    target.FillRect({caretX, y + lineHeight - 1, caretX + w, y + lineHeight}, CurrentTextColor());
    caretX += w;
  }
  if (focused && caretShown_) target.FillRect({caretX, y, caretX + 1, y + lineHeight}, CurrentTextColor());
  target.PopClip();
}

void CEditUI::PaintBorder(CRenderTarget& target) {
  // The focus border is drawn only when a focus colour is set, and it is at least one pixel wide
  // even when borderSize_ is 0.
  if (IsFocused() && focusBorderColor_) {
    target.DrawBorder(pos_, std::max(1, borderSize_), focusBorderColor_);
    return;
  }
  CLabelUI::PaintBorder(target);
}

void CEditUI::SetAttribute(TextArg name, TextArg value) {
  long long n;
  Color color;
  // Names are compared exactly, so they must be lower case, as the dialog builder passes them.
  if (name == u"readonly") {
    SetReadOnly(ParseBool(value, false));
  } else if (name == u"password") {
    SetPasswordMode(ParseBool(value, false));
  } else if (name == u"passwordchar") {
    // Only the first UTF-16 unit of the value is used.
    if (!value.empty()) SetPasswordChar(value.front());
  } else if (name == u"maxchar") {
    // A negative value is stored as 0 by SetMaxChar, which means no limit.
    if (ParseInt(value, &n)) SetMaxChar(static_cast<int>(n));
  } else if (name == u"selectioncolor") {
    if (ParseColor(value, &color)) selectionColor_ = color;
  } else if (name == u"focusbordercolor") {
    if (ParseColor(value, &color)) focusBorderColor_ = color;
  } else {
    CLabelUI::SetAttribute(name, value);
  }
}

}  // namespace ui
