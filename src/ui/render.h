#pragma once
// Drawing of the UI kit: a 32-bit ARGB surface with a clip stack, fills, borders,
// pictures from the skin (decoded with stb_image) and text (SDL2_ttf with a CJK
// font). SDL types are only named here, never included, so the rest of the
// program stays free of SDL headers.
#include <string>
#include <string_view>
#include <vector>

#include "ui/ui_types.h"

struct SDL_Surface;

namespace ui {

struct FontSpec {
  int size = 12;  // pixels
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool operator==(const FontSpec&) const = default;
};

// A parsed image string: "name.png" or "file='name.png' dest='l,t,r,b'" with the
// optional look attributes source='l,t,r,b' (part of the picture), corner='l,t,r,b'
// (borders kept unscaled) and fade='0..255'.
struct ImageSpec {
  std::string file;  // skin path, UTF-8
  bool hasDest = false;
  Rect dest;  // relative to the control's top-left corner
  bool hasSource = false;
  Rect source;
  Rect corner;
  int fade = 255;
};
bool ParseImageString(std::u16string_view imageString, ImageSpec* out);

// The font file the kit draws with. By default the first one found of the CJK fonts
// the set-up installs; ZZ_UI_FONT overrides it.
void SetFontFile(std::string path);
const std::string& FontFile();
// Opens the fonts on a worker, so that a window's first frame finds them open while the display
// starts; the first use of any font (and ClearFontCache) waits for the worker.
void PrepareFonts(std::vector<FontSpec> fonts);

// One line of laid-out text: code points [begin, end) of the text, and its width.
struct TextLine {
  size_t begin = 0;
  size_t end = 0;
  int width = 0;
};

// Text measuring with one font (UI thread). A font that cannot be opened measures
// every text as empty.
class TextMetrics {
 public:
  explicit TextMetrics(const FontSpec& font);
  bool Valid() const { return font_ != nullptr; }
  int LineHeight() const;
  // From the top of a line to its baseline.
  int Ascent() const;
  int Advance(char32_t cp) const;
  int Width(std::u32string_view text) const;
  // Breaks at "\n"; with `wordBreak`, also where a line would pass `width`: after a
  // blank, between CJK characters, or anywhere when a single word is too long.
  std::vector<TextLine> Layout(std::u32string_view text, int width, bool wordBreak) const;

 private:
  void* font_;
};

// A text laid out in a box as DrawText draws it.
struct TextLayout {
  std::u32string shown;  // what is drawn: markers resolved, a cut text with its "..."
  std::vector<TextLine> lines;
  int lineHeight = 0;
  size_t underlined = std::u32string::npos;  // index in `shown` of the marked letter
  bool cut = false;                          // the end was replaced by "..."
  // Whether every line is as wide as the box at most and all of them are as high.
  bool Fits(const Rect& box) const;
};
TextLayout LayOutText(std::u16string_view text, const FontSpec& font, int width, uint32_t style);

class CRenderTarget {
 public:
  // The surface must be 32-bit ARGB; the target does not own it.
  explicit CRenderTarget(SDL_Surface* surface);
  SDL_Surface* Surface() const { return surface_; }
  int Width() const;
  int Height() const;

  // Drawing is limited to the intersection of every pushed rectangle.
  void PushClip(const Rect& r);
  void PopClip();
  const Rect& Clip() const { return clip_.back(); }

  void FillRect(const Rect& r, Color color);
  void DrawBorder(const Rect& r, int size, Color color);
  // Draws an image string over `controlRect`. False when the picture is missing.
  bool DrawImage(const Rect& controlRect, TextArg imageString);
  bool DrawImage(const Rect& controlRect, const ImageSpec& spec);
  // Draws text in `rect` with the DT_* style bits. Returns the height used.
  int DrawText(const Rect& rect, std::u16string_view text, const FontSpec& font, Color color, uint32_t style);
  // Draws one line of text at (x, y) (top of the line) without any layout.
  void DrawTextLine(int x, int y, std::u16string_view text, const FontSpec& font, Color color);

  Color PixelAt(int x, int y) const;

 private:
  void ApplyClip();
  void BlitBlended(SDL_Surface* src, const Rect* srcRect, const Rect& dst);
  SDL_Surface* surface_;
  std::vector<Rect> clip_;
};

// Allocates a 32-bit ARGB surface (opaque black); null on failure.
SDL_Surface* CreateArgbSurface(int width, int height);
void FreeSurface(SDL_Surface* surface);
// Writes the surface as a PNG file.
bool SaveSurfacePng(SDL_Surface* surface, const std::string& path);

// Decoded pictures are kept per skin path; replacing the skin drops them.
void ClearImageCache();
// Size of a skin picture; false when it cannot be read or decoded.
bool GetImageSize(std::string_view skinPath, Size* out);
// A skin picture decoded (kept by the cache; valid until the skin changes); null when unreadable.
SDL_Surface* GetSkinPicture(std::string_view skinPath);
// Fonts opened by the kit are closed (before the kit shuts the font library down).
void ClearFontCache();

}  // namespace ui
