#pragma once
// Helpers of the ISO tests: source trees, images made by xorriso and genisoimage, a recording sink.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/progress.h"
#include "support/test_support.h"

namespace isotest {

inline void Sh(const std::string& cmd) {
  auto r = testsupport::Run(cmd);
  ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
}

inline std::u16string Wide(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    int n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0F;
      n = 3;
    } else {
      cp = c & 0x07;
      n = 4;
    }
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Writes a file below root, making its folders; bytes may be given as a size of pseudo-random data.
inline void PutFile(const std::string& root, const std::string& rel, const std::string& bytes) {
  const std::filesystem::path p = std::filesystem::path(root) / rel;
  std::filesystem::create_directories(p.parent_path());
  testsupport::WriteFileBytes(p.string(), bytes);
}

inline std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// xorriso with Rock Ridge and Joliet (and any further mkisofs-style options).
inline void MakeIso(const std::string& src, const std::string& iso, const std::string& options = "",
                    bool joliet = true) {
  Sh(std::string("LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -R ") + (joliet ? "-J " : "") + options + " -o " +
     testsupport::ShellQuote(iso) + " " + testsupport::ShellQuote(src));
}

// genisoimage with UDF (and ISO 9660 with Rock Ridge and Joliet beside it).
inline void MakeUdfIso(const std::string& src, const std::string& iso) {
  Sh("genisoimage -quiet -input-charset utf-8 -udf -R -J -o " + testsupport::ShellQuote(iso) + " " +
     testsupport::ShellQuote(src));
}

// xorriso converts names to and from the locale's charset: outside a UTF-8 locale they come out mangled.
inline void XorrisoExtract(const std::string& iso, const std::string& ref) {
  Sh("LC_ALL=C.UTF-8 xorriso -osirrox on -indev " + testsupport::ShellQuote(iso) + " -extract / " +
     testsupport::ShellQuote(ref) + " >/dev/null 2>&1");
  // xorriso keeps the image's read-only modes; the comparison only needs the contents.
  Sh("chmod -R u+rwX " + testsupport::ShellQuote(ref));
}

// diff -r output; empty when the two trees are equal.
inline std::string DiffTrees(const std::string& a, const std::string& b) {
  auto r = testsupport::Run("diff -r " + testsupport::ShellQuote(a) + " " + testsupport::ShellQuote(b));
  return r.exitCode == 0 ? std::string() : r.output + "(exit " + std::to_string(r.exitCode) + ")";
}

class RecordingSink : public Progress {
 public:
  const char16_t* GetText(unsigned id) override {
    lastId = id;
    return u"copying";
  }
  void SetProgress(const char16_t* text, int percent) override {
    percents.push_back(percent);
    if (text) texts++;
  }
  void Finish(int result) override { finished = result; }
  std::vector<int> percents;
  int texts = 0;
  unsigned lastId = 0;
  int finished = -100;
};

}  // namespace isotest
