#pragma once
// Basic types of the UI kit: geometry, colours, window ids, message and key codes.
// The message numbers follow the classic window-message numbering so that window
// procedures written against that vocabulary read the same here.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace ui {

// A text handed to the kit: a UTF-16 literal or pointer (null is the empty text), a
// std::u16string or view, or any object that converts to const char16_t* (the
// program's WideString). It is a view: the text must outlive the call.
class TextArg : public std::u16string_view {
 public:
  TextArg() = default;
  TextArg(std::u16string_view text) : std::u16string_view(text) {}    // NOLINT: implicit on purpose
  TextArg(const std::u16string& text) : std::u16string_view(text) {}  // NOLINT
  TextArg(const char16_t* text)                                       // NOLINT
      : std::u16string_view(text ? std::u16string_view(text) : std::u16string_view()) {}
  template <class T, class = std::enable_if_t<std::is_convertible_v<const T&, const char16_t*> && !std::is_array_v<T> &&
                                              !std::is_pointer_v<T>>>
  TextArg(const T& text) : TextArg(static_cast<const char16_t*>(text)) {}  // NOLINT
};

struct Point {
  int x = 0;
  int y = 0;
};

struct Size {
  int cx = 0;
  int cy = 0;
};

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  bool operator==(const Rect&) const = default;
  // Intersection; empty (all zero) when the two do not overlap.
  Rect Intersect(const Rect& o) const;
  Rect Offset(int dx, int dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  // Shrinks by the four insets of `inset` (its fields are left, top, right, bottom amounts).
  Rect Deflate(const Rect& inset) const {
    return {left + inset.left, top + inset.top, right - inset.right, bottom - inset.bottom};
  }
};

// 0xAARRGGBB. An alpha of 0 draws nothing.
using Color = uint32_t;

// A window of the kit, valid across threads; 0 is no window. Ids are never reused
// within a run, so a message for a window that is gone is simply dropped.
using WindowId = uint32_t;

using WParam = uintptr_t;
using LParam = intptr_t;
using LResult = intptr_t;

inline LParam MakeLParam(int lo, int hi) {
  return static_cast<LParam>(static_cast<uint32_t>(static_cast<uint16_t>(lo)) |
                             (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16));
}
inline int LParamX(LParam l) { return static_cast<int16_t>(static_cast<uint32_t>(l) & 0xFFFF); }
inline int LParamY(LParam l) { return static_cast<int16_t>((static_cast<uint32_t>(l) >> 16) & 0xFFFF); }

// Messages. Those the kit itself sends to a window are marked (kit); the rest are
// numbers for the program's own use with PostMessage/SendMessage.
constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_CREATE = 0x0001;   // (kit) sent inside Create, before the window is shown
constexpr uint32_t WM_DESTROY = 0x0002;  // (kit) sent while the window is being destroyed
constexpr uint32_t WM_MOVE = 0x0003;
constexpr uint32_t WM_SIZE = 0x0005;       // (kit) lParam = client width, height
constexpr uint32_t WM_SETFOCUS = 0x0007;   // (kit) the window got the keyboard focus
constexpr uint32_t WM_KILLFOCUS = 0x0008;  // (kit) the window lost the keyboard focus
constexpr uint32_t WM_ENABLE = 0x000A;
constexpr uint32_t WM_PAINT = 0x000F;  // (kit) part of the window needs drawing
constexpr uint32_t WM_CLOSE = 0x0010;  // (kit) wParam = the value given to Close
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_ERASEBKGND = 0x0014;
constexpr uint32_t WM_SHOWWINDOW = 0x0018;
constexpr uint32_t WM_SETCURSOR = 0x0020;
constexpr uint32_t WM_GETMINMAXINFO = 0x0024;
constexpr uint32_t WM_SETICON = 0x0080;
constexpr uint32_t WM_NCCALCSIZE = 0x0083;
constexpr uint32_t WM_NCHITTEST = 0x0084;  // (kit) lParam = point in screen coordinates
constexpr uint32_t WM_NCPAINT = 0x0085;
constexpr uint32_t WM_NCACTIVATE = 0x0086;
constexpr uint32_t WM_KEYDOWN = 0x0100;          // (kit) wParam = virtual key
constexpr uint32_t WM_KEYUP = 0x0101;            // (kit)
constexpr uint32_t WM_CHAR = 0x0102;             // (kit) wParam = one UTF-16 unit of typed text
constexpr uint32_t WM_IME_COMPOSITION = 0x010F;  // (kit) text being composed; see Msg::text
constexpr uint32_t WM_SYSCOMMAND = 0x0112;
constexpr uint32_t WM_TIMER = 0x0113;          // (kit) wParam = timer id
constexpr uint32_t WM_MOUSEMOVE = 0x0200;      // (kit) lParam = client point
constexpr uint32_t WM_LBUTTONDOWN = 0x0201;    // (kit)
constexpr uint32_t WM_LBUTTONUP = 0x0202;      // (kit)
constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;  // (kit)
constexpr uint32_t WM_RBUTTONDOWN = 0x0204;    // (kit)
constexpr uint32_t WM_RBUTTONUP = 0x0205;      // (kit)
constexpr uint32_t WM_MOUSEWHEEL = 0x020A;     // (kit) wParam = signed notches (up > 0)
constexpr uint32_t WM_DEVICECHANGE = 0x0219;
constexpr uint32_t WM_MOUSELEAVE = 0x02A3;  // (kit)
constexpr uint32_t WM_USER = 0x0400;

// Hit-test results of WM_NCHITTEST.
constexpr LResult HTCLIENT = 1;
constexpr LResult HTCAPTION = 2;

// Key state flags in the event records.
constexpr uint32_t MK_SHIFT = 0x0004;
constexpr uint32_t MK_CONTROL = 0x0008;

// Virtual keys delivered with WM_KEYDOWN / WM_KEYUP. Letters and digits are their
// upper-case ASCII codes.
constexpr uint32_t VK_BACK = 0x08;
constexpr uint32_t VK_TAB = 0x09;
constexpr uint32_t VK_RETURN = 0x0D;
constexpr uint32_t VK_SHIFT = 0x10;
constexpr uint32_t VK_CONTROL = 0x11;
constexpr uint32_t VK_ESCAPE = 0x1B;
constexpr uint32_t VK_SPACE = 0x20;
constexpr uint32_t VK_PRIOR = 0x21;
constexpr uint32_t VK_NEXT = 0x22;
constexpr uint32_t VK_END = 0x23;
constexpr uint32_t VK_HOME = 0x24;
constexpr uint32_t VK_LEFT = 0x25;
constexpr uint32_t VK_UP = 0x26;
constexpr uint32_t VK_RIGHT = 0x27;
constexpr uint32_t VK_DOWN = 0x28;
constexpr uint32_t VK_INSERT = 0x2D;
constexpr uint32_t VK_DELETE = 0x2E;

// Position and size meaning "let the kit choose" (the layout gives the size).
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// Window styles. Every kit window is borderless and drawn by its paint manager, so
// only the bits below change anything; the others are accepted and ignored.
constexpr uint32_t WS_VISIBLE = 0x10000000;
constexpr uint32_t WS_CLIPSIBLINGS = 0x04000000;
constexpr uint32_t WS_CLIPCHILDREN = 0x02000000;
constexpr uint32_t WS_DLGFRAME = 0x00400000;
constexpr uint32_t WS_POPUPWINDOW = 0x80880000;
constexpr uint32_t WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr uint32_t WS_EX_TOPMOST = 0x00000008;     // stays above other windows
constexpr uint32_t WS_EX_TOOLWINDOW = 0x00000080;  // kept out of the task bar
constexpr uint32_t WS_EX_WINDOWEDGE = 0x00000100;
constexpr uint32_t WS_EX_DLGMODALFRAME = 0x00000001;

// Text styles of labels and buttons (bit values as the classic draw-text flags).
constexpr uint32_t DT_LEFT = 0x0000;
constexpr uint32_t DT_CENTER = 0x0001;
constexpr uint32_t DT_RIGHT = 0x0002;
constexpr uint32_t DT_VCENTER = 0x0004;
constexpr uint32_t DT_BOTTOM = 0x0008;
constexpr uint32_t DT_WORDBREAK = 0x0010;
constexpr uint32_t DT_SINGLELINE = 0x0020;
constexpr uint32_t DT_END_ELLIPSIS = 0x8000;
// The kit's own: "&x" shows x underlined (a menu's shortcut letter) and "&&" one "&".
constexpr uint32_t DT_PREFIX = 0x10000;

enum class CursorKind { Arrow, Hand, IBeam };

}  // namespace ui
