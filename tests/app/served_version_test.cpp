#include "app/served_version.h"

#include <gtest/gtest.h>

#include <string>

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
  };
  for (const Case& c : cases) EXPECT_EQ(ValidatorOfHeaders(c.headers), c.validator) << c.headers;
}

}  // namespace
