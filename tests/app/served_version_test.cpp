/*
 * Tests the choice of one served version among mirrors: ValidatorOfHeaders picks a response's
 * validator, preferring a strong ETag over Last-Modified, and AddressesOfOneVersion keeps the
 * addresses whose answers agree on one version, whose validator IfRange turns into an If-Range
 * value.
 */
#include "app/served_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ServedVersion, TheValidatorOfTheLastResponse) {
  struct Case {
    const char* headers;
    const char* validator;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nLast-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n\r\n", "etag:\"abc\""},
      {"HTTP/1.1 200 OK\r\netag:   \"abc\"  \r\n\r\n", "etag:\"abc\""},
      {"HTTP/1.1 200 OK\r\nLAST-MODIFIED: Tue, 15 Dec 2026 10:00:00 GMT\r\n\r\n",
       "last-modified:Tue, 15 Dec 2026 10:00:00 GMT"},
      // A weak ETag promises equal content, not equal bytes.
      {"HTTP/1.1 200 OK\r\nETag: W/\"abc\"\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nETag: W/\"abc\"\r\nLast-Modified: Mon\r\n\r\n", "last-modified:Mon"},
      {"HTTP/1.1 200 OK\r\nETag:\r\nX-ETag: \"no\"\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", ""},
      // A validator goes back in a header: one that could end the line or is not ASCII is none.
      {"HTTP/1.1 200 OK\r\nETag: \"a\rX-Admin: 1\"\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nETag: \"a\x01\"\r\nLast-Modified: Mon\r\n\r\n", "last-modified:Mon"},
      {"HTTP/1.1 200 OK\r\nETag: \"\xE7\x89\x88\"\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nLast-Modified: Mon\x7F\r\n\r\n", ""},
  };
  // Header names match in any case and values are trimmed; a weak ETag, or one holding control or
  // non-ASCII bytes, falls back to Last-Modified, and an empty string means no validator.
  for (const Case& c : cases) EXPECT_EQ(ValidatorOfHeaders(c.headers), c.validator) << c.headers;
}

// An answered response with the given validator, length and content type; a default ServedVersion
// is a mirror that did not answer.
ServedVersion Answer(const char* validator, int64_t length, const char* type = "application/octet-stream") {
  ServedVersion v;
  v.answered = true;
  v.validator = validator;
  v.length = length;
  v.type = type;
  return v;
}

TEST(ServedVersion, ADownloadUsesTheAddressesOfOneVersion) {
  const std::vector<std::string> urls = {"http://a/x.iso", "http://b/x.iso", "http://c/x.iso"};
  const ServedVersion none;
  const ServedVersion a = Answer("etag:\"A\"", 100), b = Answer("etag:\"B\"", 100);
  const struct {
    const char* what;
    std::vector<ServedVersion> answers;
    std::vector<std::string> kept;
    const char* validator;
  } cases[] = {
      {"one version everywhere", {a, a, a}, urls, "etag:\"A\""},
      {"a mirror of another version", {a, b, a}, {urls[0], urls[2]}, "etag:\"A\""},
      {"the same validator, another length", {a, Answer("etag:\"A\"", 99), a}, {urls[0], urls[2]}, "etag:\"A\""},
      {"the first is silent", {none, b, a}, {urls[1]}, "etag:\"B\""},
      {"the first sends a page", {Answer("", 57, "text/html"), a, a}, {urls[1], urls[2]}, "etag:\"A\""},
      {"no validator anywhere", {Answer("", 100), Answer("", 100), Answer("", 99)}, {urls[0], urls[1]}, ""},
      {"nobody answers", {none, none, none}, urls, ""},
      {"only pages", {Answer("", 26, "application/json"), none, Answer("", 9, "application/xhtml+xml")}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServedVersion version;
    // Kept addresses match the first usable answer in validator and length; silent mirrors are
    // dropped once any mirror answered, page types never count, and all are kept when none
    // answered.
    EXPECT_EQ(AddressesOfOneVersion(urls, c.answers, &version), c.kept);
    EXPECT_EQ(version.validator, c.validator);
  }
  // IfRange drops the etag: or last-modified: prefix, and gives an empty string when there is no
  // validator.
  EXPECT_EQ(a.IfRange(), "\"A\"");
  EXPECT_EQ(Answer("last-modified:Tue, 15 Dec 2026 10:00:00 GMT", 1).IfRange(), "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(none.IfRange(), "");
}

}  // namespace
