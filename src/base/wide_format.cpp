/*
 * A printf-like formatter writing UTF-16. It walks the format and parses each directive's flags,
 * width, precision, length prefix and conversion. Numbers are rebuilt as a narrow format for
 * snprintf, and the result is widened. Characters and strings are handled directly, with narrow
 * ones converted from the ANSI code page. Sink keeps what fits and counts everything, so the
 * result is the full length, as with snprintf.
 */
#include "base/wide_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/text_encoding.h"

namespace {

// Collects output up to the capacity and counts all of it.
class Sink {
 public:
  // The capacity includes the terminator. With capacity 4 and "abcdef", "abc" is stored, total_
  // reaches 6, Finish puts the NUL at index 3 and returns 6.
  Sink(char16_t* buffer, size_t capacity) : buf_(buffer), cap_(capacity) {}
  void Put(char16_t c) {
    if (total_ + 1 < cap_) buf_[total_] = c;
    ++total_;
  }
  void Put(const char16_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(s[i]);
  }
  void Fill(char16_t c, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(c);
  }
  size_t Finish() {
    size_t end = total_ < cap_ ? total_ : cap_ - 1;
    buf_[end] = u'\0';
    return total_;
  }

 private:
  char16_t* buf_;
  size_t cap_;
  // Counts every character offered, including those that did not fit.
  size_t total_ = 0;
};

size_t Length16(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// flags holds the flag characters as text so PutNumber can rebuild the directive; -1 marks an
// absent width or precision.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  bool leftAlign = false;
};

void PutPadded(Sink& out, const Spec& spec, const char16_t* s, size_t n) {
  // The precision cuts the text, and the width pads it with spaces on the left unless
  // left-aligned. Width 5 and "ab" give "   ab", or "ab   " with '-'.
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < n) n = static_cast<size_t>(spec.precision);
  size_t pad = spec.width > 0 && static_cast<size_t>(spec.width) > n ? static_cast<size_t>(spec.width) - n : 0;
  if (!spec.leftAlign) out.Fill(u' ', pad);
  out.Put(s, n);
  if (spec.leftAlign) out.Fill(u' ', pad);
}

// Formats one numeric conversion with the C library and widens the ASCII result.
template <typename T>
void PutNumber(Sink& out, const Spec& spec, const char* length, char conv, T value) {
  // Flags "0", width 8, length "l" and conversion 'x' rebuild "%08lx".
  std::string f = "%" + spec.flags;
  if (spec.width >= 0) f += std::to_string(spec.width);
  if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
  f += length;
  f += conv;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  char small[128];
  // The first attempt uses 128 bytes. When the reported length n is 128 or more, a second call
  // uses exactly n + 1, and a negative n writes nothing.
  int n = std::snprintf(small, sizeof small, f.c_str(), value);
  if (n < 0) return;
  std::string big;
  const char* text = small;
  if (static_cast<size_t>(n) >= sizeof small) {
    big.resize(static_cast<size_t>(n) + 1);
    std::snprintf(big.data(), big.size(), f.c_str(), value);
    text = big.c_str();
  }
#pragma GCC diagnostic pop
  // Going through unsigned char maps bytes above 127 to U+0080-U+00FF instead of sign-extended
  // values.
  for (int i = 0; i < n; ++i) out.Put(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
}

enum class Size { Default, Char, Short, Long, LongLong, IntMax, SizeT, PtrDiff, LongDouble, Int64, Int32 };

}  // namespace

size_t FormatWideV(char16_t* buffer, size_t capacity, const char16_t* format, va_list args) {
  va_list ap;
  // The list is copied, so the caller's va_list is not consumed.
  va_copy(ap, args);
  Sink out(buffer, capacity);
  // A null format is treated as empty: the result is an empty string and 0.
  const char16_t* p = format ? format : u"";
  while (*p) {
    if (*p != u'%') {
      out.Put(*p++);
      continue;
    }
    ++p;
    if (*p == u'%') {
      out.Put(u'%');
      ++p;
      continue;
    }
    Spec spec;
    // Collects flags until the first other character; '-' also sets left alignment.
    for (;; ++p) {
      if (*p == u'-')
        spec.leftAlign = true;
      else if (*p != u'+' && *p != u' ' && *p != u'0' && *p != u'#')
        break;
      spec.flags += static_cast<char>(*p);
    }
    if (*p == u'*') {
      spec.width = va_arg(ap, int);
      if (spec.width < 0) {
        spec.leftAlign = true;
        spec.flags += '-';
        // A negative '*' width means left alignment with its magnitude; INT32_MIN becomes
        // INT32_MAX because negating it would overflow.
        spec.width = spec.width == INT32_MIN ? INT32_MAX : -spec.width;
      }
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') {
        int d = *p++ - u'0';
        // Growth stops once the value passes 100000, so long digit runs cannot overflow: "1234567"
        // gives 123456, and the last digit is ignored.
        spec.width = spec.width < 0 ? d : (spec.width > 100000 ? spec.width : spec.width * 10 + d);
      }
    }
    if (*p == u'.') {
      ++p;
      // A bare "." means precision 0. A negative precision from '*' counts as absent, since later
      // code only uses values of 0 or more.
      spec.precision = 0;
      if (*p == u'*') {
        spec.precision = va_arg(ap, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') {
          int d = *p++ - u'0';
          spec.precision = spec.precision > 100000 ? spec.precision : spec.precision * 10 + d;
        }
      }
    }
    Size size = Size::Default;
    bool narrowText = false, wideText = false;
    // For s and c conversions, 'h' selects narrow text, and 'l' or 'w' select wide text.
    if (*p == u'h') {
      ++p;
      narrowText = true;
      size = Size::Short;
      if (*p == u'h') {
        size = Size::Char;
        ++p;
      }
    } else if (*p == u'l') {
      ++p;
      wideText = true;
      size = Size::Long;
      if (*p == u'l') {
        size = Size::LongLong;
        ++p;
      }
    } else if (*p == u'L') {
      size = Size::LongDouble;
      ++p;
    } else if (*p == u'j') {
      size = Size::IntMax;
      ++p;
    } else if (*p == u'z') {
      size = Size::SizeT;
      ++p;
    } else if (*p == u't') {
      size = Size::PtrDiff;
      ++p;
    } else if (*p == u'w') {
      wideText = true;
      ++p;
    } else if (*p == u'I') {
      // "I64" and "I32" are read as size prefixes; a lone 'I' is taken as size_t, and Int32 falls
      // to the default int case.
      if (p[1] == u'6' && p[2] == u'4') {
        size = Size::Int64;
        p += 3;
      } else if (p[1] == u'3' && p[2] == u'2') {
        size = Size::Int32;
        p += 3;
      } else {
        size = Size::SizeT;
        ++p;
      }
    }
    char16_t conv = *p;
    // If the format ends inside a directive, output stops there and the partial directive is
    // dropped.
    if (!conv) break;
    ++p;
    switch (conv) {
      case u'd':
      case u'i':
      case u'u':
      case u'o':
      case u'x':
      case u'X': {
        char c = static_cast<char>(conv);
        bool isSigned = c == 'd' || c == 'i';
        switch (size) {
          case Size::Long:
            if (isSigned)
              PutNumber(out, spec, "l", c, va_arg(ap, long));
            else
              PutNumber(out, spec, "l", c, va_arg(ap, unsigned long));
            break;
          case Size::LongLong:
          case Size::Int64:
            if (isSigned)
              PutNumber(out, spec, "ll", c, va_arg(ap, long long));
            else
              PutNumber(out, spec, "ll", c, va_arg(ap, unsigned long long));
            break;
          case Size::IntMax:
            if (isSigned)
              PutNumber(out, spec, "j", c, va_arg(ap, intmax_t));
            else
              PutNumber(out, spec, "j", c, va_arg(ap, uintmax_t));
            break;
          case Size::SizeT:
          case Size::PtrDiff:
            // Signed conversions read a ptrdiff_t with "t", unsigned ones a size_t with "z", for
            // both the z and t prefixes.
            if (isSigned)
              PutNumber(out, spec, "t", c, va_arg(ap, ptrdiff_t));
            else
              PutNumber(out, spec, "z", c, va_arg(ap, size_t));
            break;
          case Size::Short:
            // Short and char arguments arrive promoted to int, so they are read as int, and
            // snprintf's h or hh narrows the printed value: "%hx" with 0x12345 prints "2345".
            if (isSigned)
              PutNumber(out, spec, "h", c, va_arg(ap, int));
            else
              PutNumber(out, spec, "h", c, va_arg(ap, unsigned));
            break;
          case Size::Char:
            if (isSigned)
              PutNumber(out, spec, "hh", c, va_arg(ap, int));
            else
              PutNumber(out, spec, "hh", c, va_arg(ap, unsigned));
            break;
          default:
            if (isSigned)
              PutNumber(out, spec, "", c, va_arg(ap, int));
            else
              PutNumber(out, spec, "", c, va_arg(ap, unsigned));
            break;
        }
        break;
      }
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
      case u'a':
      case u'A':
        // A float argument arrives as double; long double is read only with 'L'.
        if (size == Size::LongDouble)
          PutNumber(out, spec, "L", static_cast<char>(conv), va_arg(ap, long double));
        else
          PutNumber(out, spec, "", static_cast<char>(conv), va_arg(ap, double));
        break;
      case u'p':
        PutNumber(out, spec, "", 'p', va_arg(ap, void*));
        break;
      case u'c':
      case u'C': {
        // The character arrives promoted, so it is read as unsigned and cut to 16 bits.
        unsigned v = va_arg(ap, unsigned);
        // %c is narrow only with 'h', while %C is narrow unless 'l' or 'w' is given. A narrow byte
        // that converts to nothing becomes '?'.
        bool narrow = conv == u'C' ? !wideText : narrowText;
        char16_t ch = static_cast<char16_t>(v);
        if (narrow) {
          char b = static_cast<char>(v);
          std::u16string w;
          platform::MultiByteToUtf16(platform::kCodePageAnsi, &b, 1, &w);
          ch = w.empty() ? u'?' : w[0];
        }
        Spec s = spec;
        // Precision has no effect on a single character.
        s.precision = -1;
        PutPadded(out, s, &ch, 1);
        break;
      }
      case u's':
      case u'S': {
        bool narrow = conv == u'S' ? !wideText : narrowText;
        if (narrow) {
          const char* s = va_arg(ap, const char*);
          if (!s) s = "(null)";
          size_t n = std::strlen(s);
          // The precision counts ANSI bytes before conversion, then it is cleared so the converted
          // text is not cut a second time.
          if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < n) n = static_cast<size_t>(spec.precision);
          std::u16string w;
          platform::MultiByteToUtf16(platform::kCodePageAnsi, s, n, &w);
          Spec s2 = spec;
          s2.precision = -1;
          PutPadded(out, s2, w.data(), w.size());
        } else {
          const char16_t* s = va_arg(ap, const char16_t*);
          if (!s) s = u"(null)";
          size_t n = 0;
          if (spec.precision >= 0) {
            while (n < static_cast<size_t>(spec.precision) && s[n]) ++n;
          } else {
            n = Length16(s);
          }
          PutPadded(out, spec, s, n);
        }
        break;
      }
      case u'n':
        (void)va_arg(ap, void*);
        break;
      default:
        // An unknown conversion letter is output as is, its spec is dropped and no argument is
        // read: "%5q" gives "q".
        out.Put(conv);
        break;
    }
  }
  va_end(ap);
  // Returns the full length, which is greater than capacity - 1 when the output was cut.
  return out.Finish();
}
