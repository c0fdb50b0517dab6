/*
 * Implements the kit's drawing: image strings are parsed into ImageSpec, skin pictures are decoded
 * once and cached per normalized path, and fonts are opened through SDL_ttf once per FontSpec from
 * a single memory-mapped font file, optionally ahead of time on a worker thread that every font
 * use first joins. TextMetrics and LayOutText measure and break text with kerning off, so widths
 * are plain sums of advances, and CRenderTarget draws fills, borders, pictures (stretched or
 * nine-part) and text into an ARGB surface, each limited by the top of its clip stack.
 */
#include "ui/render.h"

#include <SDL.h>
#include <SDL_ttf.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/debug_log.h"
#include "platform/host_files.h"
#include "ui/skin_source.h"
#include "ui/ui_text.h"

namespace ui {

namespace {

SDL_Rect ToSdl(const Rect& r) { return SDL_Rect{r.left, r.top, r.Width(), r.Height()}; }

// ---- image strings ---------------------------------------------------------

bool ParseImageKeys(std::u16string_view s, ImageSpec* out) {
  // Parses blank-separated key='value' pairs, e.g. "file='a.png' dest='0,0,10,10'"; a key without
  // "=", a value without quotes or without its closing quote, a bad rectangle, or a fade outside 0
  // to 255 fails the whole string.
  size_t i = 0;
  auto skipBlanks = [&]() {
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
  };
  bool any = false;
  while (true) {
    skipBlanks();
    if (i >= s.size()) break;
    size_t eq = s.find(u'=', i);
    if (eq == std::u16string_view::npos) return false;
    std::u16string_view key = s.substr(i, eq - i);
    while (!key.empty() && key.back() == u' ') key.remove_suffix(1);
    i = eq + 1;
    skipBlanks();
    if (i >= s.size() || (s[i] != u'\'' && s[i] != u'"')) return false;
    char16_t quote = s[i++];
    size_t end = s.find(quote, i);
    if (end == std::u16string_view::npos) return false;
    std::u16string_view value = s.substr(i, end - i);
    i = end + 1;
    any = true;
    if (EqualsNoCase(key, u"file")) {
      out->file = ToUtf8(value);
    } else if (EqualsNoCase(key, u"dest")) {
      if (!ParseRect(value, &out->dest)) return false;
      out->hasDest = true;
    } else if (EqualsNoCase(key, u"source")) {
      if (!ParseRect(value, &out->source)) return false;
      out->hasSource = true;
    } else if (EqualsNoCase(key, u"corner")) {
      if (!ParseRect(value, &out->corner)) return false;
    } else if (EqualsNoCase(key, u"fade")) {
      long long v;
      if (!ParseInt(value, &v) || v < 0 || v > 255) return false;
      out->fade = static_cast<int>(v);
    }
    // Unknown keys are look details of other skins; they are skipped.
  }
  // At least one pair must be present and a file must have been named; the other keys alone cannot
  // be drawn.
  return any && !out->file.empty();
}

// ---- caches -------------------------------------------------------------------

struct SurfaceDeleter {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;

std::unordered_map<std::string, SurfacePtr>& ImageCache() {
  static std::unordered_map<std::string, SurfacePtr> cache;
  return cache;
}

SDL_Surface* DecodeImage(const std::string& bytes) {
  // stb takes the length as an int, so larger inputs are refused rather than truncated.
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  int w = 0, h = 0, n = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                          static_cast<int>(bytes.size()), &w, &h, &n, 4);
  if (!pixels) return nullptr;
  SDL_Surface* result = nullptr;
  // stb gives R, G, B, A bytes: SDL's ABGR8888 on a little-endian machine, RGBA32 anywhere.
  SDL_Surface* wrap = SDL_CreateRGBSurfaceWithFormatFrom(pixels, w, h, 32, w * 4, SDL_PIXELFORMAT_RGBA32);
  if (wrap) {
    // Converted to ARGB8888 so the picture has the same layout as every render target and blits
    // need no per-pixel format change.
    result = SDL_ConvertSurfaceFormat(wrap, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(wrap);
  }
  stbi_image_free(pixels);
  if (result) SDL_SetSurfaceBlendMode(result, SDL_BLENDMODE_BLEND);
  return result;
}

SDL_Surface* LoadImage(const std::string& file) {
  std::string path;
  // A path NormalizeSkinPath rejects returns null without touching the cache.
  if (!NormalizeSkinPath(file, &path)) return nullptr;
  auto& cache = ImageCache();
  auto it = cache.find(path);
  if (it != cache.end()) return it->second.get();
  std::string bytes;
  SDL_Surface* s = ReadSkinFile(path, &bytes) ? DecodeImage(bytes) : nullptr;
  if (!s) DebugLog("UI picture %s cannot be read or decoded\n", path.c_str());
  cache[path].reset(s);  // a miss is remembered too, until the skin changes
  return s;
}

std::string& FontPath() {
  // Chosen once: ZZ_UI_FONT when set, else the first candidate that exists, else the first
  // candidate anyway so the failure is reported with a real path.
  static std::string path = [] {
    if (std::string env = platform::EnvironmentValue("ZZ_UI_FONT"); !env.empty()) return env;
    static const char* const kCandidates[] = {
        "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
        "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    };
    for (const char* c : kCandidates) {
      if (platform::HostPathExists(c)) return std::string(c);
    }
    return std::string(kCandidates[0]);
  }();
  return path;
}

// The font file mapped once for every size and style opened from it, so an open and each glyph read
// from memory instead of seeking in and reading the file.
std::unique_ptr<platform::MappedHostFile>& FontData() {
  static auto* data = new std::unique_ptr<platform::MappedHostFile>;  // kept past the static destructors
  return *data;
}

struct FontEntry {
  FontSpec spec;
  TTF_Font* font;
};

std::vector<FontEntry>& FontCache() {
  // Kept past the static destructors: fonts are closed by ShutdownKit, never at exit.
  static auto* cache = new std::vector<FontEntry>;
  return *cache;
}

// The worker of PrepareFonts; the fonts and FreeType are its alone until it is joined.
std::thread& FontPreparation() {
  static auto* worker = new std::thread;  // kept past the static destructors, like the fonts
  return *worker;
}

void WaitForFontPreparation() {
  if (std::thread& worker = FontPreparation(); worker.joinable()) worker.join();
}

TTF_Font* OpenFontNow(const FontSpec& spec) {
  // Linear search by FontSpec; a spec whose open failed is found here with a null font, so it is
  // not retried or logged again until ClearFontCache.
  for (const FontEntry& e : FontCache()) {
    if (e.spec == spec) return e.font;
  }
  // FreeType is started lazily by the first font that needs it, which may be on the preparation
  // worker.
  if (!TTF_WasInit() && TTF_Init() != 0) return nullptr;
  std::unique_ptr<platform::MappedHostFile>& data = FontData();
  if (!data) data = platform::MappedHostFile::Open(FontPath());
  TTF_Font* f;
  // The mapped bytes are used when available and their size fits SDL's int length; otherwise the
  // font is opened straight from its path.
  if (data && data->size() <= static_cast<size_t>(INT_MAX)) {
    SDL_RWops* rw = SDL_RWFromConstMem(data->data(), static_cast<int>(data->size()));
    // The RWops is handed to SDL_ttf to free with the font (the second argument); sizes below 1
    // are raised to 1 and face index 0 is used.
    f = rw ? TTF_OpenFontIndexRW(rw, 1, std::max(1, spec.size), 0) : nullptr;
  } else {
    f = TTF_OpenFontIndex(FontPath().c_str(), std::max(1, spec.size), 0);
  }
  if (!f) DebugLog("UI font %s cannot be opened: %s\n", FontPath().c_str(), TTF_GetError());
  if (f) {
    int style = TTF_STYLE_NORMAL;
    if (spec.bold) style |= TTF_STYLE_BOLD;
    if (spec.italic) style |= TTF_STYLE_ITALIC;
    if (spec.underline) style |= TTF_STYLE_UNDERLINE;
    TTF_SetFontStyle(f, style);
    // Without kerning a line is as wide as the sum of its advances, so the
    // line breaker and the drawing agree.
    TTF_SetFontKerning(f, 0);
  }
  FontCache().push_back({spec, f});
  return f;
}

TTF_Font* OpenFont(const FontSpec& spec) {
  // Every use on the UI thread joins the preparation worker first, so the cache and FreeType are
  // never touched by two threads at once.
  WaitForFontPreparation();
  return OpenFontNow(spec);
}

bool IsCjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

}  // namespace

// The input is cleared first, so a failed parse leaves default values rather than a previous
// picture's.
bool ParseImageString(std::u16string_view imageString, ImageSpec* out) {
  *out = ImageSpec{};
  while (!imageString.empty() && imageString.front() == u' ') imageString.remove_prefix(1);
  while (!imageString.empty() && imageString.back() == u' ') imageString.remove_suffix(1);
  if (imageString.empty()) return false;
  // A string without "=" is a bare file name, e.g. "bg.png" gives file "bg.png" with no dest,
  // source or corner.
  if (imageString.find(u'=') == std::u16string_view::npos) {
    out->file = ToUtf8(imageString);
    return true;
  }
  return ParseImageKeys(imageString, out);
}

void SetFontFile(std::string path) {
  // Open fonts belong to the old file, so they are closed before the path changes.
  ClearFontCache();
  FontPath() = std::move(path);
}

const std::string& FontFile() { return FontPath(); }

void ClearImageCache() { ImageCache().clear(); }

void PrepareFonts(std::vector<FontSpec> fonts) {
  // The previous worker is joined first: assigning a new std::thread over a joinable one would
  // terminate the program.
  WaitForFontPreparation();
  try {
    FontPreparation() = std::thread([fonts = std::move(fonts)] {
      for (const FontSpec& font : fonts) OpenFontNow(font);
    });
  } catch (const std::system_error&) {
    // Without a thread each font opens at its first use.
  }
}

void ClearFontCache() {
  // Closing fonts while the worker may still be opening them would race, so it is joined first;
  // the mapping is dropped after the fonts that read from it.
  WaitForFontPreparation();
  for (FontEntry& e : FontCache()) {
    if (e.font) TTF_CloseFont(e.font);
  }
  FontCache().clear();
  FontData().reset();
}

SDL_Surface* GetSkinPicture(std::string_view skinPath) { return LoadImage(std::string(skinPath)); }

bool GetImageSize(std::string_view skinPath, Size* out) {
  SDL_Surface* s = LoadImage(std::string(skinPath));
  if (!s) return false;
  *out = {s->w, s->h};
  return true;
}

// ---- text metrics ----------------------------------------------------------

TextMetrics::TextMetrics(const FontSpec& font) : font_(OpenFont(font)) {}

// Without a font every metric is 0, which makes LayOutText return an empty layout.
int TextMetrics::LineHeight() const { return font_ ? TTF_FontLineSkip(static_cast<TTF_Font*>(font_)) : 0; }

int TextMetrics::Ascent() const { return font_ ? TTF_FontAscent(static_cast<TTF_Font*>(font_)) : 0; }

int TextMetrics::Advance(char32_t cp) const {
  if (!font_) return 0;
  int minx, maxx, miny, maxy, advance = 0;
  // A glyph the font cannot measure advances 0 rather than failing the whole width.
  if (TTF_GlyphMetrics32(static_cast<TTF_Font*>(font_), cp, &minx, &maxx, &miny, &maxy, &advance) != 0) return 0;
  return advance;
}

int TextMetrics::Width(std::u32string_view text) const {
  int w = 0;
  for (char32_t c : text) w += Advance(c);
  return w;
}

// Lines are emitted with trailing blanks trimmed; lastBreak is where the next line may start. E.g.
// width 40, advances of 10 and "ab cde": at "d" the line would reach 50, so "ab" (width 20) is
// emitted and "cde" continues with x = Width("c") = 10.
std::vector<TextLine> TextMetrics::Layout(std::u32string_view text, int width, bool wordBreak) const {
  std::vector<TextLine> lines;
  auto emit = [&](size_t b, size_t e) {
    size_t end = e;
    while (end > b && text[end - 1] == U' ') --end;
    lines.push_back({b, end, Width(text.substr(b, end - b))});
  };
  size_t lineStart = 0;
  size_t lastBreak = std::u32string_view::npos;
  int x = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == U'\n') {
      emit(lineStart, i);
      lineStart = i + 1;
      x = 0;
      lastBreak = std::u32string_view::npos;
      continue;
    }
    // A CJK character may start a new line, so the break point is placed before it as well as
    // after it.
    if (IsCjk(c) && i > lineStart) lastBreak = i;
    int adv = Advance(c);
    // The first character of a line is always kept, so a line never ends up empty even when one
    // glyph is wider than `width`.
    if (wordBreak && i > lineStart && x + adv > width) {
      // A blank that overflows ends the line and is dropped instead of starting the next one.
      if (c == U' ') {
        emit(lineStart, i);
        lineStart = i + 1;
        x = 0;
        lastBreak = std::u32string_view::npos;
        continue;
      }
      if (lastBreak != std::u32string_view::npos && lastBreak > lineStart) {
        emit(lineStart, lastBreak);
        lineStart = lastBreak;
        while (lineStart < i && text[lineStart] == U' ') ++lineStart;
        x = Width(text.substr(lineStart, i - lineStart));
      } else {
        emit(lineStart, i);
        lineStart = i;
        x = 0;
      }
      lastBreak = std::u32string_view::npos;
    }
    x += adv;
    if (c == U' ' || IsCjk(c)) lastBreak = i + 1;
  }
  emit(lineStart, text.size());
  return lines;
}

// ---- render target ---------------------------------------------------------

SDL_Surface* CreateArgbSurface(int width, int height) {
  // Sizes below 1 are raised to 1 so SDL never gets an empty surface; blending is off so blitting
  // from this surface copies its pixels, alpha included.
  SDL_Surface* s =
      SDL_CreateRGBSurfaceWithFormat(0, std::max(1, width), std::max(1, height), 32, SDL_PIXELFORMAT_ARGB8888);
  if (s) {
    SDL_SetSurfaceBlendMode(s, SDL_BLENDMODE_NONE);
    SDL_FillRect(s, nullptr, 0xFF000000u);
  }
  return s;
}

void FreeSurface(SDL_Surface* surface) { SDL_FreeSurface(surface); }

bool SaveSurfacePng(SDL_Surface* surface, const std::string& path) {
  if (!surface) return false;
  // Converted to RGBA32 because stb writes the bytes in R, G, B, A order.
  SDL_Surface* rgba = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_RGBA32, 0);
  if (!rgba) return false;
  int ok = stbi_write_png(path.c_str(), rgba->w, rgba->h, 4, rgba->pixels, rgba->pitch);
  SDL_FreeSurface(rgba);
  return ok != 0;
}

CRenderTarget::CRenderTarget(SDL_Surface* surface) : surface_(surface) {
  // The base clip is the whole surface; PopClip never removes it, and each push intersects with
  // the current top, so nested clips only shrink.
  clip_.push_back(Rect{0, 0, surface ? surface->w : 0, surface ? surface->h : 0});
  ApplyClip();
}

int CRenderTarget::Width() const { return surface_ ? surface_->w : 0; }
int CRenderTarget::Height() const { return surface_ ? surface_->h : 0; }

void CRenderTarget::PushClip(const Rect& r) {
  clip_.push_back(clip_.back().Intersect(r));
  ApplyClip();
}

void CRenderTarget::PopClip() {
  if (clip_.size() > 1) clip_.pop_back();
  ApplyClip();
}

void CRenderTarget::ApplyClip() {
  if (!surface_) return;
  SDL_Rect r = ToSdl(clip_.back());
  SDL_SetClipRect(surface_, &r);
}

void CRenderTarget::FillRect(const Rect& r, Color color) {
  if (!surface_) return;
  Rect area = r.Intersect(clip_.back());
  uint32_t alpha = color >> 24;
  if (area.IsEmpty() || alpha == 0) return;
  // Opaque colours are filled directly; translucent ones are blended by hand per pixel.
  if (alpha == 255) {
    SDL_Rect sr = ToSdl(area);
    SDL_FillRect(surface_, &sr, color);
    return;
  }
  uint32_t sr = (color >> 16) & 0xFF, sg = (color >> 8) & 0xFF, sb = color & 0xFF;
  for (int y = area.top; y < area.bottom; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface_->pixels) + y * surface_->pitch);
    for (int x = area.left; x < area.right; ++x) {
      uint32_t d = row[x];
      uint32_t dr = (d >> 16) & 0xFF, dg = (d >> 8) & 0xFF, db = d & 0xFF, da = d >> 24;
      // Source-over blending in 8 bits, e.g. red 255 at alpha 128 over red 0 gives (255 * 128) /
      // 255 = 128, and an opaque destination keeps alpha 128 + 255 * 127 / 255 = 255.
      uint32_t nr = (sr * alpha + dr * (255 - alpha)) / 255;
      uint32_t ng = (sg * alpha + dg * (255 - alpha)) / 255;
      uint32_t nb = (sb * alpha + db * (255 - alpha)) / 255;
      uint32_t na = alpha + da * (255 - alpha) / 255;
      row[x] = (na << 24) | (nr << 16) | (ng << 8) | nb;
    }
  }
}

void CRenderTarget::DrawBorder(const Rect& r, int size, Color color) {
  if (size <= 0 || r.IsEmpty()) return;
  FillRect({r.left, r.top, r.right, r.top + size}, color);
  FillRect({r.left, r.bottom - size, r.right, r.bottom}, color);
  // The side strips leave out the rows the top and bottom strips cover, so no pixel is filled
  // twice, which would darken corners with a translucent colour.
  FillRect({r.left, r.top + size, r.left + size, r.bottom - size}, color);
  FillRect({r.right - size, r.top + size, r.right, r.bottom - size}, color);
}

void CRenderTarget::BlitBlended(SDL_Surface* src, const Rect* srcRect, const Rect& dst) {
  if (dst.IsEmpty()) return;
  SDL_Rect s = srcRect ? ToSdl(*srcRect) : SDL_Rect{0, 0, src->w, src->h};
  if (s.w <= 0 || s.h <= 0) return;
  SDL_Rect d = ToSdl(dst);
  // Equal sizes need no scaling and are blitted directly.
  if (s.w == d.w && s.h == d.h) {
    SDL_BlitSurface(src, &s, surface_, &d);
    return;
  }
  SDL_Surface* scaled = SDL_CreateRGBSurfaceWithFormat(0, d.w, d.h, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!scaled) return;
  // The stretched copy is linear-filtered; the source's alpha modulation (the image's fade) is
  // carried over to it, since the copy is made without it. If stretching fails, SDL's own scaled
  // blit is used instead.
  bool ok = SDL_SoftStretchLinear(src, &s, scaled, nullptr) == 0;
  if (ok) {
    Uint8 alphaMod = 255;
    SDL_GetSurfaceAlphaMod(src, &alphaMod);
    SDL_SetSurfaceBlendMode(scaled, SDL_BLENDMODE_BLEND);
    SDL_SetSurfaceAlphaMod(scaled, alphaMod);
    SDL_BlitSurface(scaled, nullptr, surface_, &d);
  } else {
    SDL_BlitScaled(src, &s, surface_, &d);
  }
  SDL_FreeSurface(scaled);
}

bool CRenderTarget::DrawImage(const Rect& controlRect, TextArg imageString) {
  ImageSpec spec;
  if (!ParseImageString(imageString, &spec)) return false;
  return DrawImage(controlRect, spec);
}

bool CRenderTarget::DrawImage(const Rect& controlRect, const ImageSpec& spec) {
  if (!surface_) return false;
  SDL_Surface* img = LoadImage(spec.file);
  if (!img) return false;
  Rect dst = controlRect;
  // dest is an offset from the control's top-left corner, e.g. control at (100, 50) and dest
  // 2,2,18,18 give the rectangle 102,52,118,68.
  if (spec.hasDest) {
    dst = {controlRect.left + spec.dest.left, controlRect.top + spec.dest.top, controlRect.left + spec.dest.right,
           controlRect.top + spec.dest.bottom};
  }
  Rect src{0, 0, img->w, img->h};
  if (spec.hasSource) src = spec.source.Intersect(src);
  // A picture that loaded but has nothing to draw still counts as found.
  if (dst.IsEmpty() || src.IsEmpty()) return true;
  // The cached surface is shared by every user of the picture, so the fade is set only for this
  // draw and reset to 255 at the end.
  SDL_SetSurfaceAlphaMod(img, static_cast<Uint8>(spec.fade));
  const Rect& c = spec.corner;
  if (c.left == 0 && c.top == 0 && c.right == 0 && c.bottom == 0) {
    BlitBlended(img, &src, dst);
  } else {
    // Nine parts: corners keep their size, edges stretch one way, the middle both.
    int sx[4] = {src.left, src.left + c.left, src.right - c.right, src.right};
    int sy[4] = {src.top, src.top + c.top, src.bottom - c.bottom, src.bottom};
    int dx[4] = {dst.left, dst.left + c.left, dst.right - c.right, dst.right};
    int dy[4] = {dst.top, dst.top + c.top, dst.bottom - c.bottom, dst.bottom};
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        Rect s{sx[col], sy[row], sx[col + 1], sy[row + 1]};
        Rect d{dx[col], dy[row], dx[col + 1], dy[row + 1]};
        if (!s.IsEmpty() && !d.IsEmpty()) BlitBlended(img, &s, d);
      }
    }
  }
  SDL_SetSurfaceAlphaMod(img, 255);
  return true;
}

namespace {
void DrawUtf8(SDL_Surface* target, int x, int y, const std::string& utf8, const FontSpec& font, Color color) {
  TTF_Font* f = OpenFont(font);
  // A fully transparent colour draws nothing.
  if (!f || !target || utf8.empty() || (color >> 24) == 0) return;
  SDL_Color c{static_cast<Uint8>((color >> 16) & 0xFF), static_cast<Uint8>((color >> 8) & 0xFF),
              static_cast<Uint8>(color & 0xFF), static_cast<Uint8>(color >> 24)};
  SDL_Surface* rendered = TTF_RenderUTF8_Blended(f, utf8.c_str(), c);
  if (!rendered) return;
  SDL_Rect d{x, y, rendered->w, rendered->h};
  SDL_SetSurfaceBlendMode(rendered, SDL_BLENDMODE_BLEND);
  SDL_BlitSurface(rendered, nullptr, target, &d);
  SDL_FreeSurface(rendered);
}
}  // namespace

void CRenderTarget::DrawTextLine(int x, int y, std::u16string_view text, const FontSpec& font, Color color) {
  DrawUtf8(surface_, x, y, ToUtf8(text), font, color);
}

TextLayout LayOutText(std::u16string_view text, const FontSpec& font, int width, uint32_t style) {
  TextLayout out;
  TextMetrics metrics(font);
  if (!metrics.Valid()) return out;
  out.lineHeight = metrics.LineHeight();
  std::u32string& cps = out.shown;
  bool marker = false;
  for (char32_t c : ToCodePoints(text)) {
    if (c == U'\r') continue;
    if (c == U'\t') c = U' ';
    // With DT_PREFIX a single "&" is hidden and marks the next letter for underlining; "&&" shows
    // one "&" and marks nothing. Only the first marked letter is kept.
    if ((style & DT_PREFIX) && c == U'&' && !marker) {
      marker = true;
      continue;
    }
    if (marker && c != U'&' && out.underlined == std::u32string::npos) out.underlined = cps.size();
    marker = false;
    cps += c;
  }
  if (style & DT_SINGLELINE) {
    for (char32_t& c : cps) {
      if (c == U'\n') c = U' ';
    }
    TextLine line{0, cps.size(), metrics.Width(cps)};
    // E.g. width 60, advances of 10 and "abcdefgh" (80 wide): letters are kept while they plus the
    // 30-pixel "..." fit, giving "abc..." 60 wide.
    if ((style & DT_END_ELLIPSIS) && line.width > width) {
      const std::u32string dots = U"...";
      int dotsWidth = metrics.Width(dots);
      size_t keep = 0;
      int w = 0;
      while (keep < cps.size() && w + metrics.Advance(cps[keep]) + dotsWidth <= width) {
        w += metrics.Advance(cps[keep]);
        ++keep;
      }
      cps = cps.substr(0, keep) + dots;
      // A marked letter that was cut off loses its underline.
      if (out.underlined >= keep) out.underlined = std::u32string::npos;
      line = {0, cps.size(), w + dotsWidth};
      out.cut = true;
    }
    out.lines.push_back(line);
  } else {
    out.lines = metrics.Layout(cps, width, (style & DT_WORDBREAK) != 0);
  }
  return out;
}

bool TextLayout::Fits(const Rect& box) const {
  // A cut text never fits, even though its shortened line does.
  if (cut || lineHeight * static_cast<int>(lines.size()) > box.Height()) return false;
  for (const TextLine& line : lines) {
    if (line.width > box.Width()) return false;
  }
  return true;
}

int CRenderTarget::DrawText(const Rect& rect, std::u16string_view text, const FontSpec& font, Color color,
                            uint32_t style) {
  if (rect.IsEmpty()) return 0;
  TextLayout layout = LayOutText(text, font, rect.Width(), style);
  if (layout.lineHeight == 0) return 0;
  TextMetrics metrics(font);
  const std::u32string& cps = layout.shown;
  int lineHeight = layout.lineHeight;
  int total = lineHeight * static_cast<int>(layout.lines.size());
  int y = rect.top;
  // Centring may start above the rectangle when the text is taller, e.g. height 30 and two
  // 20-pixel lines give y = top - 5; the clip cuts what spills.
  if (style & DT_VCENTER)
    y = rect.top + (rect.Height() - total) / 2;
  else if (style & DT_BOTTOM)
    y = rect.bottom - total;
  PushClip(rect);
  for (const TextLine& line : layout.lines) {
    int x = rect.left;
    if (style & DT_CENTER)
      x = rect.left + (rect.Width() - line.width) / 2;
    else if (style & DT_RIGHT)
      x = rect.right - line.width;
    // Lines wholly outside the clip, and empty lines, are skipped but still advance y, so the
    // returned height counts every line.
    if (y + lineHeight > Clip().top && y < Clip().bottom && line.end > line.begin) {
      DrawUtf8(surface_, x, y, ToUtf8(std::u32string_view(cps).substr(line.begin, line.end - line.begin)), font, color);
      if (layout.underlined >= line.begin && layout.underlined < line.end) {
        // The marked letter gets a line of its own width just below the baseline.
        int left = x + metrics.Width(std::u32string_view(cps).substr(line.begin, layout.underlined - line.begin));
        int baseline = y + metrics.Ascent();
        // The underline is one pixel high, from one to two pixels below the baseline, and as wide
        // as the marked letter's advance.
        FillRect({left, baseline + 1, left + metrics.Advance(cps[layout.underlined]), baseline + 2}, color);
      }
    }
    y += lineHeight;
  }
  PopClip();
  return total;
}

Color CRenderTarget::PixelAt(int x, int y) const {
  // Coordinates outside the surface, or no surface, read as 0.
  if (!surface_ || x < 0 || y < 0 || x >= surface_->w || y >= surface_->h) return 0;
  const uint8_t* row = static_cast<const uint8_t*>(surface_->pixels) + y * surface_->pitch;
  return reinterpret_cast<const uint32_t*>(row)[x];
}

}  // namespace ui
