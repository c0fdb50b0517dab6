#pragma once
// Which version of a file a server serves, so that a partial of one version is never continued with
// the bytes of another: the file's validator (its strong ETag, else its Last-Modified) and length, asked
// with a HEAD request before the download is handed to aria2c.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class HeldFolder;
}

struct ServedVersion {
  bool answered = false;  // the server gave a success answer
  std::string validator;  // "etag:..." or "last-modified:..."; empty when the server gives none
  int64_t length = -1;    // -1 when unknown
  std::string type;       // the Content-Type without parameters, in lower case

  // An HTML, XHTML or JSON answer is a page or a service's reply, never the file asked for.
  bool IsPage() const;
  // The validator as an If-Range value (the ETag with its quotes, or the date); empty without one.
  std::string IfRange() const;
  bool SameFile(const ServedVersion& other) const { return validator == other.validator && length == other.length; }
};

// Asks the server at `url` (HTTP or HTTPS), waiting at most `boundMs`; nothing answered when no
// answer comes or the answer is not a success.
ServedVersion AskServedVersion(const std::string& url, int boundMs);
// Asks every address at once, so the whole question takes one bound; answers in the order of `urls`.
std::vector<ServedVersion> AskServedVersions(const std::vector<std::string>& urls, int boundMs);

// The addresses of one version: those whose answer is the validator and length of the first address
// (in the given order) that answered with the file; pages count as no file. `*version` is that
// version. When no address answered at all, every address is kept and the version is unknown;
// when only pages answered, none is kept.
std::vector<std::string> AddressesOfOneVersion(const std::vector<std::string>& urls,
                                               const std::vector<ServedVersion>& answers, ServedVersion* version);

// The validator among a response's header lines (a strong ETag, else Last-Modified); empty when it
// has none, or when it holds what cannot be sent back in a header (control or non-ASCII bytes).
// Names in any letter case.
std::string ValidatorOfHeaders(const std::string& headers);

// Before a download of `name` into the engine's own folder `folder` (held open since it was checked)
// begins: a partial there (the file or aria2's control file) is kept for aria2c to
// continue only when the record written when it began names the same address, a validator and the
// length the server gives now. Otherwise the partial goes, and the record of the version about to be
// fetched is written. True when a partial is kept.
bool KeepPartialOfSameVersion(const platform::HeldFolder& folder, const std::u16string& name, const std::string& url,
                              const ServedVersion& now);
