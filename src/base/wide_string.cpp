/*
 * Implements the UTF-16 string class, a pointer array and a string-keyed hash map, along with
 * case-folding compare and search, GUID text conversion and conversion to and from multibyte code
 * pages. WideString keeps text_ pointing either at its own inline_ buffer or at a malloc block it
 * owns. StoreText, Append, FreeHeap, TakeFrom and the copy constructor switch between those two,
 * and each leaves the text NUL-terminated. Formatting goes through FormatWideV into a stack buffer
 * and then StoreText. The multibyte helpers call the platform converters and return calloc blocks
 * that the caller, or TakeConverted, frees.
 */
#include "base/wide_string.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/wide_format.h"
#include "platform/random.h"
#include "platform/text_encoding.h"

namespace {

// Throws std::bad_alloc instead of returning null. A caller that allocates before FreeHeap
// therefore leaves its string unchanged when memory runs out.
char16_t* AllocUnits(size_t units) {
  auto* p = static_cast<char16_t*>(std::malloc(units * sizeof(char16_t)));
  if (!p) throw std::bad_alloc();
  return p;
}

// Maps one unit to a lower-case form by fixed offsets: A to Z add 32 (u'B', 0x42, becomes 0x62),
// and the listed ranges add 32 or 80. In the 0x100 to 0x17F block the pairs sit next to each
// other. Any other unit, including the terminator, comes back unchanged.
char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F) ||
      (c >= 0xFF21 && c <= 0xFF3A))
    return static_cast<char16_t>(c + 32);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Below 0x138 and from 0x14A to 0x177 the even unit of a pair is folded to the next one (0x100
    // becomes 0x101). From 0x139 to 0x148 and from 0x179 to 0x17D the odd one is (0x139 becomes
    // 0x13A).
    bool evenUpper = (c < 0x138) || (c > 0x149 && c < 0x178);
    if (evenUpper) return (c % 2 == 0) ? static_cast<char16_t>(c + 1) : c;
    if (c == 0x178) return 0xFF;
    return (c % 2 == 1) ? static_cast<char16_t>(c + 1) : c;
  }
  return c;
}

// Converts through a std::string, then copies into a calloc block one byte longer, so the zeroed
// last byte terminates the result. A null text, a failed conversion or a failed calloc gives null.
// With emptyGivesNull, an empty text gives null before any conversion is tried.
char* ToMultiByte(uint32_t codePage, const char16_t* text, bool emptyGivesNull) {
  if (!text) return nullptr;
  size_t n = WideLength(text);
  if (n == 0 && emptyGivesNull) return nullptr;
  std::string out;
  if (!platform::Utf16ToMultiByte(codePage, text, n, &out)) return nullptr;
  auto* p = static_cast<char*>(std::calloc(out.size() + 1, 1));
  if (p) std::memcpy(p, out.data(), out.size());
  return p;
}

// Same path in the other direction: the byte count comes from strlen, and calloc of size + 1 units
// leaves the last unit zero as the terminator.
char16_t* FromMultiByte(uint32_t codePage, const char* text) {
  if (!text) return nullptr;
  std::u16string out;
  if (!platform::MultiByteToUtf16(codePage, text, std::strlen(text), &out)) return nullptr;
  auto* p = static_cast<char16_t*>(std::calloc(out.size() + 1, sizeof(char16_t)));
  if (p) std::memcpy(p, out.data(), out.size() * sizeof(char16_t));
  return p;
}

}  // namespace

size_t WideLength(const char16_t* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Compares folded units in turn; the loop stops at the first difference or when both reach the
// terminator. A text that is a prefix of the other sorts first: "a" against "ab" meets 0 against
// 'b' at index 1 and gives -1. "Ab" and "aB" give 0.
int WideCompareNoCase(const char16_t* a, const char16_t* b) {
  if (!a) a = u"";
  if (!b) b = u"";
  for (;; ++a, ++b) {
    char16_t x = FoldCase(*a), y = FoldCase(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

// Tries each haystack start in turn and extends the match while the folded units agree. A start
// succeeds once the whole needle has been consumed. An empty needle matches at the haystack's
// first unit.
const char16_t* WideFindNoCase(const char16_t* haystack, const char16_t* needle) {
  if (!haystack || !needle) return nullptr;
  if (!*needle) return haystack;
  for (; *haystack; ++haystack) {
    size_t i = 0;
    while (needle[i] && haystack[i] && FoldCase(haystack[i]) == FoldCase(needle[i])) ++i;
    if (!needle[i]) return haystack;
  }
  return nullptr;
}

// ---- WideString ----

WideString::WideString() : text_(inline_) { inline_[0] = u'\0'; }

// Runs the default constructor first so that text_ already points at inline_ before Assign reaches
// StoreText, which tests IsInline and calls FreeHeap.
WideString::WideString(const char16_t* text) : WideString() { Assign(text, -1); }

WideString::WideString(const char16_t* text, int length) : WideString() { Assign(text, length); }

// Chooses the storage by length alone: any copy of 62 units or fewer is inline, whatever the
// source used.
WideString::WideString(const WideString& other) : WideString() {
  size_t n = WideLength(other.text_);
  if (n > kMaxInlineLength) text_ = AllocUnits(n + 1);
  std::memcpy(text_, other.text_, n * sizeof(char16_t));
  text_[n] = u'\0';
}

WideString::WideString(WideString&& other) noexcept : WideString() { TakeFrom(other); }

// Expects this object's text_ to point at its own inline_, as it does after the default
// constructor or FreeHeap. An inline source is copied whole. A heap source hands over its block
// and is pointed back at its own buffer, so the block keeps a single owner and the source's
// destructor frees nothing.
void WideString::TakeFrom(WideString& other) noexcept {
  if (other.IsInline()) {
    std::memcpy(inline_, other.inline_, sizeof inline_);
  } else {
    text_ = other.text_;
    other.text_ = other.inline_;
  }
  other.inline_[0] = u'\0';
}

WideString::~WideString() { FreeHeap(); }

// Points text_ back at inline_ without clearing it; callers that want an empty text write the
// terminator themselves, as Empty does.
void WideString::FreeHeap() {
  if (!IsInline()) std::free(text_);
  text_ = inline_;
}

namespace {

// A string from a converted copy, which it frees.
WideString TakeConverted(char16_t* converted) {
  // A null pointer from a failed conversion becomes the empty string; std::free of null does
  // nothing.
  WideString s(converted);
  std::free(converted);
  return s;
}

}  // namespace

WideString WideString::FromAnsi(const char* text) { return TakeConverted(AnsiToWide(text)); }

WideString WideString::FromUtf8(const char* text) { return TakeConverted(Utf8ToWide(text)); }

int WideString::GetLength() const { return static_cast<int>(WideLength(text_)); }

void WideString::StoreText(const char16_t* text, size_t n) {
  // Any length up to kMaxInlineLength goes inline, even when the string currently owns a heap
  // block; that block is then released.
  if (n <= kMaxInlineLength) {
    // The source may lie in our own heap block: move first, free after.
    char16_t tmp[kInlineUnits];
    std::memcpy(tmp, text, n * sizeof(char16_t));
    FreeHeap();
    std::memcpy(inline_, tmp, n * sizeof(char16_t));
    inline_[n] = u'\0';
    return;
  }
  // A longer text needs a new block when the string is inline or the text grows. The copy is made
  // before FreeHeap, so a source inside the old block is still readable. If AllocUnits throws, the
  // string stays as it was.
  if (IsInline() || n > WideLength(text_)) {
    char16_t* block = AllocUnits(n + 1);
    std::memcpy(block, text, n * sizeof(char16_t));
    block[n] = u'\0';
    FreeHeap();
    text_ = block;
    return;
  }
  // Otherwise the current block already held a text at least this long plus its terminator, so it
  // has room. memmove copes with a source that overlaps it, such as a pointer into the string's
  // own text.
  std::memmove(text_, text, n * sizeof(char16_t));
  text_[n] = u'\0';
}

void WideString::Assign(const char16_t* text, int length) {
  if (!text) text = u"";
  // A non-negative length copies exactly that many units, which must exist in the source; a
  // terminator inside them is copied along.
  size_t n = length < 0 ? WideLength(text) : static_cast<size_t>(length);
  StoreText(text, n);
}

WideString& WideString::operator=(const WideString& other) {
  if (this != &other) StoreText(other.text_, WideLength(other.text_));
  return *this;
}

WideString& WideString::operator=(WideString&& other) noexcept {
  if (this == &other) return *this;
  // FreeHeap releases any owned block and points text_ at inline_, which is the state TakeFrom
  // needs.
  FreeHeap();
  TakeFrom(other);
  return *this;
}

WideString& WideString::operator=(const char16_t* text) {
  Assign(text, -1);
  return *this;
}

void WideString::Append(const char16_t* text) {
  if (!text || !*text) return;
  size_t old = WideLength(text_);
  size_t add = WideLength(text);
  size_t n = old + add;
  // Stays inline only while the combined length fits: 3 + 59 = 62 units stay, while 3 + 60 moves
  // to the heap.
  if (IsInline() && n <= kMaxInlineLength) {
    std::memmove(inline_ + old, text, add * sizeof(char16_t));
    inline_[n] = u'\0';
    return;
  }
  // Every other case builds a new block of exactly n + 1 units and copies both parts before
  // FreeHeap. Appending text that lies in the old block therefore still reads valid memory.
  char16_t* block = AllocUnits(n + 1);
  std::memcpy(block, text_, old * sizeof(char16_t));
  std::memcpy(block + old, text, add * sizeof(char16_t));
  block[n] = u'\0';
  FreeHeap();
  text_ = block;
}

void WideString::Empty() {
  FreeHeap();
  inline_[0] = u'\0';
}

WideString WideString::operator+(const char16_t* suffix) const {
  WideString s(*this);
  s.Append(suffix);
  return s;
}

// The count is clamped to 0 through the length: Left(-1) gives the empty text, and Left(100) on
// "abc" gives "abc".
WideString WideString::Left(int count) const {
  int len = GetLength();
  if (count < 0) count = 0;
  if (count > len) count = len;
  return WideString(text_, count);
}

// A negative index starts at 0; an index at or past the end gives the empty text.
WideString WideString::Mid(int index) const {
  int len = GetLength();
  if (index < 0) index = 0;
  if (index >= len) return WideString();
  return WideString(text_ + index);
}

// Starts at len - count: Right(2) of "abcde" starts at index 3 and gives "de".
WideString WideString::Right(int count) const {
  int len = GetLength();
  if (count < 0) count = 0;
  if (count > len) count = len;
  return WideString(text_ + (len - count));
}

int WideString::Replace(const char16_t* oldText, const char16_t* newText) {
  size_t oldLen = WideLength(oldText);
  if (oldLen == 0) return 0;
  if (!newText) newText = u"";
  const WideString replacement(newText);  // the new text may point into this string
  size_t newLen = WideLength(replacement.text_);
  // The pattern is copied as well, because StoreText below replaces the buffer that oldText may
  // point into.
  const WideString pattern(oldText);
  int count = 0;
  size_t pos = 0;
  // Each pass rebuilds the whole text, and pos moves past the inserted replacement so that it is
  // never searched again. Replacing "a" with "aa" in "aaa" hits at 0, 2 and 4, gives "aaaaaa" and
  // returns 3.
  for (;;) {
    size_t len = WideLength(text_);
    if (pos > len) break;
    const char16_t* hit = nullptr;
    // Exact, case-sensitive memcmp search from pos, while oldLen units still fit before the end.
    for (size_t i = pos; i + oldLen <= len; ++i) {
      if (std::memcmp(text_ + i, pattern.text_, oldLen * sizeof(char16_t)) == 0) {
        hit = text_ + i;
        break;
      }
    }
    if (!hit) break;
    size_t p = static_cast<size_t>(hit - text_);
    std::u16string next(text_, p);
    next.append(replacement.text_, newLen);
    next.append(text_ + p + oldLen);
    StoreText(next.data(), next.size());
    ++count;
    pos = p + newLen;
  }
  return count;
}

int WideString::FormatV(const char16_t* format, va_list args) {
  const WideString fmt(format);  // the format may be our own text
  // Holds 1024 units plus the terminator. FormatWideV returns the full length, so an output of
  // 2000 units leaves 1024 in the buffer and n is clamped to 1024 before storing.
  char16_t buffer[1025] = {};
  size_t n = FormatWideV(buffer, 1025, fmt.text_, args);
  if (n > 1024) n = 1024;
  StoreText(buffer, n);
  return static_cast<int>(n);
}

int WideString::Format(const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = FormatV(format, ap);
  va_end(ap);
  return n;
}

int WideString::FormatShort(const char16_t* format, ...) {
  const WideString fmt(format);
  // The stored length is read from the buffer, at most 63 units, while the return value uses the
  // full length. An output of 70 units stores 63 and returns -1; an output of 63 stores and
  // returns 63.
  char16_t buffer[kInlineUnits] = {};
  va_list ap;
  va_start(ap, format);
  size_t n = FormatWideV(buffer, kInlineUnits, fmt.text_, ap);
  va_end(ap);
  StoreText(buffer, WideLength(buffer));
  return n >= kInlineUnits ? -1 : static_cast<int>(n);
}

char* WideString::ToAnsi() const { return ToMultiByte(platform::kCodePageAnsi, text_, false); }

char* WideString::ToUtf8() const { return ToMultiByte(platform::kCodePageUtf8, text_, false); }

bool operator==(const WideString& a, const WideString& b) {
  // Compares lengths and units exactly, with no case folding; text_ is never null, because it is
  // always inline_ or an owned block.
  return std::u16string_view(a.text_) == std::u16string_view(b.text_);
}

bool operator==(const WideString& a, const char16_t* b) {
  return std::u16string_view(a.text_) == std::u16string_view(b ? b : u"");
}

// ---- PtrArray ----

PtrArray::~PtrArray() { std::free(items_); }

bool PtrArray::Add(void* item) {
  int newCount = count_ + 1;
  // Grows as soon as the new count would reach the capacity, so one slot always stays free: with
  // capacity 11, adding the 11th item first grows the block to 22.
  if (newCount >= capacity_) {
    int newCapacity = capacity_ == 0 ? 11 : capacity_ * 2;
    // Stops growing once the capacity exceeds 1 << 29. A failed growth returns false and leaves
    // the existing items and count untouched, since a failed realloc keeps the old block.
    if (capacity_ > (1 << 29)) return false;
    void* block = std::realloc(items_, static_cast<size_t>(newCapacity) * sizeof(void*));
    if (!block) return false;
    items_ = static_cast<void**>(block);
    capacity_ = newCapacity;
  }
  items_[count_] = item;
  count_ = newCount;
  return true;
}

void* PtrArray::Get(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return items_[index];
}

void PtrArray::Clear() {
  std::free(items_);
  items_ = nullptr;
  count_ = 0;
  capacity_ = 0;
}

// ---- StringPtrMap ----

StringPtrMap::StringPtrMap(uint32_t bucketCount) : bucketCount_(bucketCount) {
  // A zero bucket count or a failed calloc leaves the map without buckets; in that state Find
  // returns null and Insert returns false.
  if (bucketCount_ == 0) return;
  buckets_ = static_cast<Node**>(std::calloc(bucketCount_, sizeof(Node*)));
  if (!buckets_) bucketCount_ = 0;
}

StringPtrMap::~StringPtrMap() { RemoveAll(); }

// Walks from the last unit to the first, multiplying by 33 and adding each unit: "ab" gives 98 for
// 'b', then 98 * 33 + 97 = 3331. Unsigned arithmetic wraps on long keys.
uint32_t StringPtrMap::Hash(const char16_t* key) {
  uint32_t h = 0;
  for (size_t i = WideLength(key); i > 0; --i) h = h * 33 + key[i - 1];
  return h;
}

// Searches one chain from its head; new nodes are put in front, so the newest node with a key is
// found first. Keys compare exactly through WideString's operator==.
StringPtrMap::Node* StringPtrMap::FindNode(const char16_t* key) const {
  if (!buckets_ || bucketCount_ == 0) return nullptr;
  if (!key) key = u"";
  for (Node* n = buckets_[Hash(key) % bucketCount_]; n; n = n->next)
    if (n->key == key) return n;
  return nullptr;
}

void* StringPtrMap::Find(const char16_t* key) const {
  Node* n = FindNode(key);
  return n ? n->value : nullptr;
}

bool StringPtrMap::Insert(const char16_t* key, void* value) {
  if (!buckets_ || bucketCount_ == 0) return false;
  if (!key) key = u"";
  Node* existing = FindNode(key);
  // A key whose node holds a non-null value is refused. A key whose node holds null gets a new
  // node in front of the chain, which FindNode reaches first from then on.
  if (existing && existing->value) return false;
  Node*& head = buckets_[Hash(key) % bucketCount_];
  // The node keeps its own WideString copy of the key, so the caller's text need not outlive the
  // call; the map deletes the node in RemoveAll.
  head = new Node{WideString(key), value, head};
  return true;
}

// A null key counts as empty in FindNode and Insert. When the map has no buckets, the Insert below
// fails without a trace and Set still returns null.
void* StringPtrMap::Set(const char16_t* key, void* value) {
  Node* n = FindNode(key);
  if (n) {
    void* old = n->value;
    n->value = value;
    return old;
  }
  Insert(key, value);
  return nullptr;
}

// Deletes every node in every chain, then the bucket array; later Insert calls return false
// because no code shown here allocates buckets again.
void StringPtrMap::RemoveAll() {
  if (buckets_) {
    for (uint32_t i = 0; i < bucketCount_; ++i) {
      Node* n = buckets_[i];
      while (n) {
        Node* next = n->next;
        delete n;
        n = next;
      }
    }
    std::free(buckets_);
  }
  buckets_ = nullptr;
  bucketCount_ = 0;
}

// ---- GUIDs ----

namespace {

// The GUID whose text form spells these 16 bytes in order.
Guid GuidOfBytes(const uint8_t* b) {
  // Assembles data1, data2 and data3 most significant byte first and copies bytes 8 to 15
  // unchanged: bytes 12 34 56 78 give data1 0x12345678.
  Guid g;
  g.data1 =
      static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  g.data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(g.data4, b + 8, 8);
  return g;
}

}  // namespace

// Builds both the Guid and its text from the same 16 bytes, so they always agree; out may be null.
WideString NewGuidString(Guid* out) {
  uint8_t b[16] = {};
  platform::RandomBytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
  Guid g = GuidOfBytes(b);
  if (out) *out = g;
  return GuidToString(g);
}

WideString GuidToString(const Guid& g) {
  WideString s;
  s.Format(u"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3, g.data4[0], g.data4[1],
           g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return s;
}

bool GuidFromString(const char16_t* text, Guid* out) {
  // The length check confines every index read below to 0 through 37 before any of them is
  // touched.
  if (!text || WideLength(text) != 38 || text[0] != u'{' || text[37] != u'}') return false;
  uint8_t bytes[16];
  int k = 0;
  // Dashes must sit at 9, 14, 19 and 24, and every other position from 1 to 36 starts a two-digit
  // hex pair. That gives 8 + 4 + 4 + 4 + 12 = 32 digits and exactly 16 bytes, so k stays within 0
  // to 15.
  for (int i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != u'-') return false;
      ++i;
      continue;
    }
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char16_t c = text[i + j];
      // Accepts digits in both letter cases; any other unit rejects the whole text.
      int d = (c >= u'0' && c <= u'9')   ? c - u'0'
              : (c >= u'a' && c <= u'f') ? c - u'a' + 10
              : (c >= u'A' && c <= u'F') ? c - u'A' + 10
                                         : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    bytes[k++] = static_cast<uint8_t>(v);
    i += 2;
  }
  if (out) *out = GuidOfBytes(bytes);
  return true;
}

// ---- formatting and conversions ----

int WideSprintfV(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
  // A null buffer or a zero count gives -1 without formatting, since FormatWideV needs at least
  // one unit.
  if (!buffer || count == 0) return -1;
  size_t n = FormatWideV(buffer, count, format, args);
  // n is the full output length: with count 10, an output of 12 units leaves 9 in the buffer and
  // gives -1, while an output of 9 units gives 9.
  return n >= count ? -1 : static_cast<int>(n);
}

int WideSprintf(char16_t* buffer, size_t count, const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = WideSprintfV(buffer, count, format, ap);
  va_end(ap);
  return n;
}

char* WideToUtf8(const char16_t* text) { return ToMultiByte(platform::kCodePageUtf8, text, false); }

char* WideToUtf8OrNull(const char16_t* text) { return ToMultiByte(platform::kCodePageUtf8, text, true); }

char16_t* Utf8ToWide(const char* text) { return FromMultiByte(platform::kCodePageUtf8, text); }

char* WideToAnsi(const char16_t* text) { return ToMultiByte(platform::kCodePageAnsi, text, false); }

char16_t* AnsiToWide(const char* text) { return FromMultiByte(platform::kCodePageAnsi, text); }
