#include "app/downloaded_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool Html(const std::string& head) {
  return LooksLikeHtmlPage(reinterpret_cast<const uint8_t*>(head.data()), head.size());
}

TEST(DownloadedFile, HtmlPagesAreToldFromFiles) {
  struct Case {
    std::string head;
    bool html;
  } cases[] = {
      {"<!DOCTYPE html><html><body>Error page</body></html>\n", true},
      {" \r\n\t<HTML>\n<head>", true},
      {"\xEF\xBB\xBF<html lang=\"zh\">", true},
      {"<!doctype HTML>", true},
      {"<!-- login -->", true},
      {"<b>404</b>", true},
      {"<TITLE>Not Found</TITLE>", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\">", true},
      {"<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\">", true},
      {"<meta http-equiv=\"refresh\" content=\"0; url=/login\">", true},
      {"\r\n  <META HTTP-EQUIV=Refresh CONTENT=0>", true},
      {"<!-- gateway -->\n<!DOCTYPE html>", true},
      {"<htmlx>", false},  // not one of the tags
      {"<a", false},       // nothing ends the tag
      {"<?xml version=\"1.0\"?><d/>", false},
      {"<?xml version=\"1.0\"", false},  // never ends
      {std::string(32768, '\0') + "\x01"
                                  "CD001",
       false},  // an ISO's system area
      {"PK\x03\x04", false},
      {"MSWIM\0\0\0", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Html(c.head), c.html) << c.head.substr(0, 24);
}

// What a server sends in place of an image when it has none: a notice or a service's JSON reply.
TEST(DownloadedFile, TextIsToldFromImages) {
  struct Case {
    std::string head;
    bool cut;  // the file goes on past these bytes
    bool text;
  } cases[] = {
      {"The file you requested is not available on this server.\n", false, true},
      {"{\"code\":404,\"msg\":\"none\"}", false, true},
      {"\xE6\x96\x87\xE4\xBB\xB6\xE4\xB8\x8D\xE5\xAD\x98\xE5\x9C\xA8", false, true},  // Chinese text
      {"abc\xE6\x96", true, true},    // a character cut by the end of the head
      {"abc\xE6\x96", false, false},  // ... or by the end of the file
      {"", false, true},              // an empty file
      {std::string(2048, '\0') + "CD001", true, false},
      {std::string("MSWIM\0\0\0", 8), true, false},
      {"abc\xFF\xFE text", true, false},  // not UTF-8
      {"abc\xC0\xAF", false, false},      // an overlong "/"
      {"abc\xED\xA0\x80", false, false},  // a UTF-16 surrogate
  };
  for (const Case& c : cases)
    EXPECT_EQ(LooksLikeText(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size(), c.cut), c.text)
        << c.head.substr(0, 24);
}

}  // namespace
