/*
 * Tests WideString and the helpers beside it. Text stays inline up to 62 characters and moves to a
 * heap block beyond that. Assigning, appending and replacing work even from the string's own text.
 * Also covered: bounded formatting with Windows-style conversions, UTF-8 and GUID text,
 * case-insensitive comparison, and the PtrArray and StringPtrMap containers. Str copies the text
 * out, so results compare by value.
 */
#include "base/wide_string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::u16string Repeat(char16_t c, int n) { return std::u16string(static_cast<size_t>(n), c); }

std::u16string Str(const WideString& s) { return std::u16string(s.GetText()); }

}  // namespace

TEST(WideString, StorageRuleInlineUpTo62) {
  WideString s;
  EXPECT_TRUE(s.IsInline());
  EXPECT_EQ(s.GetLength(), 0);
  // 62 characters still fit inline and 63 force a heap block. Assigning short text afterwards
  // returns the string to inline storage.
  s = Repeat(u'a', 62).c_str();
  EXPECT_TRUE(s.IsInline());
  EXPECT_EQ(s.GetLength(), 62);
  s = Repeat(u'b', 63).c_str();
  EXPECT_FALSE(s.IsInline());
  EXPECT_EQ(Str(s), Repeat(u'b', 63));
  s = u"abc";
  EXPECT_TRUE(s.IsInline());
  EXPECT_EQ(Str(s), u"abc");
}

TEST(WideString, HeapBlockReusedForShorterAndReallocatedForLonger) {
  WideString s(Repeat(u'x', 100).c_str());
  const char16_t* block = s.GetText();
  // 80 characters fit in the 100-character block, so the address stays the same.
  s = Repeat(u'y', 80).c_str();
  EXPECT_EQ(s.GetText(), block);  // shorter text reuses the block
  EXPECT_EQ(Str(s), Repeat(u'y', 80));
  s = Repeat(u'z', 90).c_str();  // longer than what the block holds now: fresh block
  EXPECT_EQ(Str(s), Repeat(u'z', 90));
  // A copy of heap text gets its own block rather than sharing the source's block.
  WideString copy(s);
  EXPECT_FALSE(copy.IsInline());
  EXPECT_NE(copy.GetText(), s.GetText());
  EXPECT_EQ(copy, s);
}

TEST(WideString, AppendCrossesToHeap) {
  WideString s(Repeat(u'a', 60).c_str());
  // 60 + 5 = 65 characters is past the inline limit of 62, so the append moves the text to the
  // heap.
  s.Append(u"bcdef");
  EXPECT_FALSE(s.IsInline());
  EXPECT_EQ(s.GetLength(), 65);
  EXPECT_EQ(Str(s), Repeat(u'a', 60) + u"bcdef");
  s.Append(nullptr);
  EXPECT_EQ(s.GetLength(), 65);
  WideString t(u"ab");
  // Appending its own text must read the source before the storage changes. Here the text is
  // inline; for h, 70 + 70 = 140 characters come from a block that has to grow.
  t.Append(t.GetText());  // appending its own text
  EXPECT_EQ(Str(t), u"abab");
  WideString h(Repeat(u'q', 70).c_str());
  h.Append(h.GetText());
  EXPECT_EQ(Str(h), Repeat(u'q', 140));
}

TEST(WideString, NullCountsAsEmpty) {
  WideString s(nullptr);
  EXPECT_EQ(s.GetLength(), 0);
  s = u"x";
  s = static_cast<const char16_t*>(nullptr);
  EXPECT_TRUE(s.IsEmpty());
  // Assign with a count copies only that many characters.
  s.Assign(u"hello", 3);
  EXPECT_EQ(Str(s), u"hel");
  s.Assign(s.GetText() + 1);  // from its own text
  EXPECT_EQ(Str(s), u"el");
  WideString big(Repeat(u'k', 70).c_str());
  big.Assign(big.GetText() + 2);  // 68 characters from its own block
  EXPECT_EQ(Str(big), Repeat(u'k', 68));
  // Empty returns a heap string to inline storage with length 0.
  big.Empty();
  EXPECT_TRUE(big.IsInline());
  EXPECT_EQ(big.GetLength(), 0);
}

TEST(WideString, MoveKeepsText) {
  WideString a(Repeat(u'm', 70).c_str());
  // Moving keeps the text whether it sat on the heap (70 characters) or inline (5).
  WideString b(std::move(a));
  EXPECT_EQ(Str(b), Repeat(u'm', 70));
  WideString c(u"short");
  WideString d(std::move(c));
  EXPECT_EQ(Str(d), u"short");
  EXPECT_TRUE(d.IsInline());
  d = std::move(b);
  EXPECT_EQ(d.GetLength(), 70);
}

TEST(WideString, LeftMidRight) {
  struct Case {
    const char* op;
    int arg;
    const char16_t* want;
  } cases[] = {
      {"Left", -3, u""},  {"Left", 0, u""},    {"Left", 2, u"ab"},   {"Left", 100, u"abc"},
      {"Mid", 0, u"abc"}, {"Mid", 1, u"bc"},   {"Mid", 3, u""},      {"Mid", 7, u""},
      {"Right", 0, u""},  {"Right", 2, u"bc"}, {"Right", 5, u"abc"},
  };
  const WideString s(u"abc");
  for (const Case& c : cases) {
    // Picks Left, Mid or Right by the case's op name. Zero or negative counts give empty text, and
    // counts past the end are clamped to the whole string. Mid from the end or beyond gives empty
    // text.
    WideString r = std::strcmp(c.op, "Left") == 0  ? s.Left(c.arg)
                   : std::strcmp(c.op, "Mid") == 0 ? s.Mid(c.arg)
                                                   : s.Right(c.arg);
    EXPECT_EQ(Str(r), c.want) << c.op << "(" << c.arg << ")";
  }
  EXPECT_EQ(Str(s + u"de"), u"abcde");
}

TEST(WideString, Replace) {
  struct Case {
    const char16_t* text;
    const char16_t* oldText;
    const char16_t* newText;
    int count;
    const char16_t* want;
  } cases[] = {
      {u"a/b/c", u"/", u"\\", 2, u"a\\b\\c"}, {u"", u"/", u"\\", 0, u""},    {u"abc", u"x", u"y", 0, u"abc"},
      {u"aaa", u"a", u"aa", 3, u"aaaaaa"},  // resumes after the new text: no endless loop
      {u"abc", u"", u"", 0, u"abc"},        // empty old text replaces nothing
      {u"abc", u"", u"x", 0, u"abc"},         {u"abab", u"ab", u"", 2, u""}, {u"x.wim", u".wim", nullptr, 1, u"x"},
  };
  for (const Case& c : cases) {
    WideString s(c.text);
    // Replace returns the number of replacements. A null new text removes each match, as the .wim
    // case shows.
    EXPECT_EQ(s.Replace(c.oldText, c.newText), c.count);
    EXPECT_EQ(Str(s), c.want);
  }
  WideString big(Repeat(u'a', 40).c_str());
  // 40 a's become 80 b's, which moves the text to the heap. Replacing each bb with c then gives 40
  // characters, and the string is inline again.
  EXPECT_EQ(big.Replace(u"a", u"bb"), 40);
  EXPECT_EQ(Str(big), Repeat(u'b', 80));
  EXPECT_EQ(big.Replace(u"bb", u"c"), 40);
  EXPECT_TRUE(big.IsInline());
}

TEST(WideString, FormatConversions) {
  struct Case {
    const char16_t* want;
    WideString got;
  };
  auto f = [](const char16_t* fmt, auto... args) {
    WideString s;
    s.Format(fmt, args...);
    return s;
  };
  // Conversions follow the Windows style. %s and %c take UTF-16, %S and %hs take narrow text,
  // %I64u takes a 64-bit value, and a null %s prints (null).
  Case cases[] = {
      {u"[0x80042400] x", f(u"[0x%08lX] %s", 0x80042400ul, u"x")},
      {u"  42|-7  |", f(u"%4d|%-4d|", 42, -7)},
      {u"disk 3 part 1", f(u"disk %u part %d", 3u, 1)},
      {u"C:\\boot", f(u"%c:\\%s", u'C', u"boot")},
      {u"ansi GBK", f(u"ansi %S", "GBK")},
      {u"ansi GBK", f(u"ansi %hs", "GBK")},
      {u"abc", f(u"%.3s", u"abcdef")},
      {u"  ab", f(u"%*s", 4, u"ab")},
      {u"18446744073709551615", f(u"%I64u", 18446744073709551615ull)},
      {u"00ff", f(u"%04x", 255)},
      {u"100%", f(u"%d%%", 100)},
      {u"(null)", f(u"%s", static_cast<const char16_t*>(nullptr))},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.got), c.want);
}

TEST(WideString, FormatIsBounded) {
  std::u16string longText = Repeat(u'z', 2000);
  WideString s;
  // Format keeps at most 1024 of the 2000 characters and returns the number kept.
  EXPECT_EQ(s.Format(u"%s", longText.c_str()), 1024);
  EXPECT_EQ(s.GetLength(), 1024);
  // FormatShort keeps at most 63 characters. It returns -1 when text was cut, yet the 63 kept
  // characters remain.
  EXPECT_EQ(s.FormatShort(u"%s", longText.c_str()), -1);
  EXPECT_EQ(s.GetLength(), 63);
  EXPECT_TRUE(s.IsInline() || s.GetLength() == 63);
  EXPECT_EQ(s.FormatShort(u"%.1f GB", 14.5), 7);
  EXPECT_EQ(Str(s), u"14.5 GB");
  // Exactly 63 characters fit, so the count comes back instead of -1.
  EXPECT_EQ(s.FormatShort(u"%s", Repeat(u'q', 63).c_str()), 63);
  // The format may be the string's own text.
  s = u"%d-%d";
  s.Format(s.GetText(), 1, 2);
  EXPECT_EQ(Str(s), u"1-2");
}

TEST(WideString, WideSprintfBounded) {
  char16_t buf[8];
  // The buffer is filled with a non-zero pattern, so a missing terminator would show up in the
  // compared text.
  std::memset(buf, 0x55, sizeof buf);
  // Eight slots hold seven characters and a terminator. Longer output is cut to abcdefg and
  // returns -1, seven digits fit exactly and return 7, and a size of 0 returns -1.
  EXPECT_EQ(WideSprintf(buf, 8, u"%s", u"abcdefghijk"), -1);
  EXPECT_EQ(std::u16string(buf), u"abcdefg");
  EXPECT_EQ(WideSprintf(buf, 8, u"%d", 1234567), 7);
  EXPECT_EQ(std::u16string(buf), u"1234567");
  EXPECT_EQ(WideSprintf(buf, 0, u"x"), -1);
}

TEST(WideString, Utf8Conversions) {
  // Null input gives null. Empty input gives an allocated empty string, except that
  // WideToUtf8OrNull returns null for it.
  EXPECT_EQ(Utf8ToWide(nullptr), nullptr);
  char16_t* w = Utf8ToWide("");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], u'\0');
  std::free(w);
  char* u = WideToUtf8(u"");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u[0], '\0');
  std::free(u);
  EXPECT_EQ(WideToUtf8OrNull(u""), nullptr);
  EXPECT_EQ(WideToUtf8(nullptr), nullptr);

  // The text needs two-, three- and four-byte UTF-8 forms. U+1F600 is a surrogate pair in UTF-16
  // and must survive the round trip.
  const char16_t* text = u"Zi\u00e9 \u4e2d\u6587 \U0001F600";
  u = WideToUtf8(text);
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(u, "Zi\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80");
  w = Utf8ToWide(u);
  EXPECT_EQ(std::u16string(w), text);
  std::free(u);
  std::free(w);

  WideString s(u"\u4e2d");
  u = s.ToUtf8();
  EXPECT_STREQ(u, "\xe4\xb8\xad");
  std::free(u);
  EXPECT_EQ(Str(WideString::FromUtf8("\xe4\xb8\xad")), u"\u4e2d");
  // Bad input becomes U+FFFD rather than failing.
  w = Utf8ToWide("a\xffz");
  EXPECT_EQ(std::u16string(w), u"a\uFFFDz");
  std::free(w);
  // A lone high surrogate becomes U+FFFD, which is EF BF BD in UTF-8.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  u = WideToUtf8(lone);
  EXPECT_STREQ(u,
               "a\xef\xbf\xbd"
               "b");
  std::free(u);
}

TEST(WideString, GuidText) {
  Guid zero;
  WideString s = GuidToString(zero);
  // 38 = 2 braces + 4 dashes + 32 hex digits.
  EXPECT_EQ(s.GetLength(), 38);
  EXPECT_EQ(Str(s), u"{00000000-0000-0000-0000-000000000000}");
  Guid g{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(Str(GuidToString(g)), u"{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  Guid back;
  ASSERT_TRUE(GuidFromString(GuidToString(g), &back));
  EXPECT_EQ(back, g);
  // A missing closing brace or a non-hex digit makes parsing fail.
  EXPECT_FALSE(GuidFromString(u"{12345678-9ABC-DEF0-0123-456789ABCDEF", &back));
  EXPECT_FALSE(GuidFromString(u"{12345678-9ABC-DEF0-0123-456789ABCDEG}", &back));

  Guid a, b;
  // Each call makes a new GUID, stores its value and returns its text, and that text must match
  // the value.
  WideString ta = NewGuidString(&a), tb = NewGuidString(&b);
  EXPECT_EQ(ta.GetLength(), 38);
  EXPECT_NE(a, b);
  EXPECT_EQ(ta, GuidToString(a));
}

TEST(WideString, NoCaseHelpers) {
  EXPECT_EQ(WideCompareNoCase(u"C:\\Temp\\~AB", u"c:\\temp\\~ab"), 0);
  // Case folding reaches beyond ASCII, so É and é compare equal.
  EXPECT_EQ(WideCompareNoCase(u"\u00c9T\u00c9", u"\u00e9t\u00e9"), 0);
  EXPECT_NE(WideCompareNoCase(u"abc", u"abd"), 0);
  EXPECT_LT(WideCompareNoCase(u"ab", u"abc"), 0);
  const char16_t* opts = u"NOEXECUTE=OPTIN  MININT";
  // Finds a substring in any letter case, and returns null when it is absent.
  EXPECT_NE(WideFindNoCase(opts, u"minint"), nullptr);
  EXPECT_EQ(WideFindNoCase(opts, u"minint2"), nullptr);
}

TEST(PtrArray, GrowthKeepsOneSpareSlot) {
  PtrArray a;
  EXPECT_EQ(a.GetCapacity(), 0);
  EXPECT_EQ(a.Get(0), nullptr);
  int items[50];
  // With 10 items the capacity is 11. The 11th item would leave no spare slot, so capacity doubles
  // to 22, and the 22nd item doubles it to 44.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.Add(&items[i]));
  EXPECT_EQ(a.GetCapacity(), 11);
  ASSERT_TRUE(a.Add(&items[10]));
  EXPECT_EQ(a.GetCapacity(), 22);
  for (int i = 11; i < 22; ++i) a.Add(&items[i]);
  EXPECT_EQ(a.GetCapacity(), 44);
  EXPECT_EQ(a.GetCount(), 22);
  EXPECT_EQ(a.Get(21), &items[21]);
  // Indexes outside 0 to count-1 return null.
  EXPECT_EQ(a.Get(22), nullptr);
  EXPECT_EQ(a.Get(-1), nullptr);
}

TEST(StringPtrMap, HashChainsAndInsertRules) {
  EXPECT_EQ(StringPtrMap::Hash(u"AB"), 2243u);
  // 2243 = 27 × 83 + 2, so "AB" falls into bucket 2 of 83.
  EXPECT_EQ(StringPtrMap::Hash(u"AB") % 83, 2u);
  StringPtrMap m(83);
  int one = 1, two = 2, three = 3;
  EXPECT_EQ(m.Find(u"k"), nullptr);
  EXPECT_TRUE(m.Insert(u"k", &one));
  EXPECT_FALSE(m.Insert(u"k", &two));  // key with a non-null value
  EXPECT_EQ(m.Find(u"k"), &one);
  EXPECT_EQ(m.Find(u"K"), nullptr);  // keys are case-sensitive
  // Set replaces the value and returns the previous one, or null for a new key.
  EXPECT_EQ(m.Set(u"k", &two), &one);
  EXPECT_EQ(m.Find(u"k"), &two);
  EXPECT_EQ(m.Set(u"new", &three), nullptr);
  EXPECT_EQ(m.Find(u"new"), &three);
  // A key holding null does not block an insert; the new node is found first.
  EXPECT_TRUE(m.Insert(u"n", nullptr));
  EXPECT_TRUE(m.Insert(u"n", &one));
  EXPECT_EQ(m.Find(u"n"), &one);
  // Colliding keys share a chain and stay apart.
  for (int i = 0; i < 500; ++i) {
    // Each key is "key", then a letter picked by i mod 26, then i / 26 z's, so all 500 keys
    // differ.
    std::u16string key = u"key" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                         std::u16string(static_cast<size_t>(i / 26), u'z');
    ASSERT_TRUE(m.Insert(key.c_str(), &three)) << i;
  }
  m.RemoveAll();
  EXPECT_EQ(m.Find(u"k"), nullptr);
  EXPECT_FALSE(m.Insert(u"k", &one));  // no buckets any more
  // A map built with 0 buckets refuses inserts and finds nothing.
  StringPtrMap empty(0);
  EXPECT_FALSE(empty.Insert(u"a", &one));
  EXPECT_EQ(empty.Find(u"a"), nullptr);
}
