#pragma once
// Which version of a file a server serves, so that a partial of one version is never continued with
// the bytes of another: the file's validator (its strong ETag, else its Last-Modified) and length, asked
// with a HEAD request before the download is handed to aria2c.
#include <cstdint>
#include <string>

struct ServedVersion {
  std::string validator;  // "etag:..." or "last-modified:..."; empty when the server gives none
  int64_t length = -1;    // -1 when unknown
};

// Asks the server at `url` (HTTP or HTTPS), waiting at most `boundMs`; no validator and no length
// when no answer comes or the answer is not a success.
ServedVersion AskServedVersion(const std::string& url, int boundMs);

// The validator among a response's header lines (a strong ETag, else Last-Modified); empty when it
// has none. Names in any letter case.
std::string ValidatorOfHeaders(const std::string& headers);

// Before a download of `name` into the engine's own folder `folder` (a program path ending in a
// backslash) begins: a partial there (the file or aria2's control file) is kept for aria2c to
// continue only when the record written when it began names the same address, a validator and the
// length the server gives now. Otherwise the partial goes, and the record of the version about to be
// fetched is written. True when a partial is kept.
bool KeepPartialOfSameVersion(const std::u16string& folder, const std::u16string& name, const std::string& url,
                              const ServedVersion& now);
