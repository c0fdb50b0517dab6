#pragma once
// The program's UTF-16 string with a small inline buffer, its pointer array and string-keyed map,
// and the conversions between UTF-16, UTF-8 and the ANSI code page.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/guid.h"

// UTF-16 text, always NUL-terminated. Texts of up to 62 characters live in the object itself; longer
// ones in a heap block the object owns. A null source text counts as the empty text everywhere.
class WideString {
 public:
  static constexpr int kInlineUnits = 64;
  static constexpr int kMaxInlineLength = 62;

  WideString();
  WideString(const char16_t* text);  // NOLINT: implicit, like the literal it copies
  WideString(const char16_t* text, int length);
  WideString(const WideString& other);
  WideString(WideString&& other) noexcept;
  ~WideString();

  // Text converted from the ANSI code page.
  static WideString FromAnsi(const char* text);
  // Text converted from UTF-8.
  static WideString FromUtf8(const char* text);

  int GetLength() const;
  const char16_t* GetText() const { return text_; }
  operator const char16_t*() const { return text_; }  // NOLINT
  bool IsEmpty() const { return text_[0] == u'\0'; }
  // True while the text is held in the object's own buffer.
  bool IsInline() const { return text_ == inline_; }

  // Copies `length` characters (negative: up to the terminator) and terminates.
  void Assign(const char16_t* text, int length = -1);
  WideString& operator=(const WideString& other);
  WideString& operator=(WideString&& other) noexcept;
  WideString& operator=(const char16_t* text);
  void Append(const char16_t* text);
  WideString& operator+=(const char16_t* text) {
    Append(text);
    return *this;
  }
  void Empty();

  WideString operator+(const char16_t* suffix) const;
  WideString Left(int count) const;
  WideString Mid(int index) const;
  WideString Right(int count) const;

  // Replaces every occurrence of `oldText` by `newText`; returns how many were replaced. An empty
  // `oldText` replaces nothing.
  int Replace(const char16_t* oldText, const char16_t* newText);

  // Sets the text to the formatted result, cut to 1024 characters; returns the characters stored.
  int Format(const char16_t* format, ...);
  int FormatV(const char16_t* format, va_list args);
  // Sets the text to the formatted result, cut to 63 characters; returns the formatted length, or
  // -1 when the output was cut.
  int FormatShort(const char16_t* format, ...);

  // New NUL-terminated copies (malloc; the caller frees them), null when the allocation fails.
  char* ToAnsi() const;
  char* ToUtf8() const;

  friend bool operator==(const WideString& a, const WideString& b);
  friend bool operator==(const WideString& a, const char16_t* b);

 private:
  void StoreText(const char16_t* text, size_t length);  // storage rule of an assignment
  void FreeHeap();
  void TakeFrom(WideString& other) noexcept;  // moves the text; `other` becomes empty

  char16_t* text_;
  char16_t inline_[kInlineUnits];
};

// Length of a NUL-terminated UTF-16 text (0 for null).
size_t WideLength(const char16_t* text);
// Case-insensitive comparison of UTF-16 texts (simple case folding of Latin and the common scripts).
int WideCompareNoCase(const char16_t* a, const char16_t* b);
// Position of `needle` in `haystack` regardless of letter case, or null.
const char16_t* WideFindNoCase(const char16_t* haystack, const char16_t* needle);

// Growable array of pointers it does not own: it frees only its block, and whoever fills it frees
// the elements (its owner's destructor). Capacity starts at 11 and doubles; one slot always stays
// spare.
class PtrArray {
 public:
  PtrArray() = default;
  PtrArray(const PtrArray&) = delete;
  PtrArray& operator=(const PtrArray&) = delete;
  ~PtrArray();

  bool Add(void* item);
  // Element i, or null when i is out of range.
  void* Get(int index) const;
  int GetCount() const { return count_; }
  int GetCapacity() const { return capacity_; }
  // Forgets every element and frees the block (the elements themselves stay).
  void Clear();

 private:
  void** items_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
};

// Hash map from UTF-16 text to pointer, with the bucket count chosen by its creator.
class StringPtrMap {
 public:
  explicit StringPtrMap(uint32_t bucketCount);
  StringPtrMap(const StringPtrMap&) = delete;
  StringPtrMap& operator=(const StringPtrMap&) = delete;
  ~StringPtrMap();

  static uint32_t Hash(const char16_t* key);

  void* Find(const char16_t* key) const;
  // false when the map has no buckets or a node with this key holds a non-null value.
  bool Insert(const char16_t* key, void* value);
  // Replaces the value of an existing key and returns the old one; otherwise inserts, null.
  void* Set(const char16_t* key, void* value);
  // Frees every node and the bucket array; the map then has no buckets.
  void RemoveAll();
  uint32_t GetBucketCount() const { return bucketCount_; }

 private:
  struct Node {
    WideString key;
    void* value;
    Node* next;
  };
  Node* FindNode(const char16_t* key) const;

  Node** buckets_ = nullptr;
  uint32_t bucketCount_ = 0;
};

// A new random GUID, stored through `out`, as text.
WideString NewGuidString(Guid* out);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, 38 characters.
WideString GuidToString(const Guid& guid);
// Parses the 38-character form; false when the text is not one.
bool GuidFromString(const char16_t* text, Guid* out);

// Formats into `buffer` of `count` units (always terminated). Returns the number of characters
// written, or -1 when the output did not fit and was cut.
int WideSprintf(char16_t* buffer, size_t count, const char16_t* format, ...);
int WideSprintfV(char16_t* buffer, size_t count, const char16_t* format, va_list args);

// New UTF-8 copy (calloc; the caller frees it). The empty text gives one zero byte; null on failure.
char* WideToUtf8(const char16_t* text);
// As WideToUtf8, but the empty text and failures give null.
char* WideToUtf8OrNull(const char16_t* text);
// New UTF-16 copy of UTF-8 text (calloc; the caller frees it). Null gives null.
char16_t* Utf8ToWide(const char* text);
// The same for the ANSI code page.
char* WideToAnsi(const char16_t* text);
char16_t* AnsiToWide(const char* text);
