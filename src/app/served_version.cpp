/*
 * Learns with a HEAD request which version of a file a server gives (validator, length, content
 * type), then picks the addresses that serve one version and decides whether a partial download
 * may be continued. KeepHeader gathers the last response's header lines, ValidatorOfHeaders takes
 * a strong ETag or Last-Modified from them, and AskServedVersions runs one AskServedVersion per
 * address in parallel. AddressesOfOneVersion filters addresses by those answers.
 * KeepPartialOfSameVersion compares the answer with a small ".version" record beside the partial,
 * and writes a new record whenever the partial goes or none is there.
 */
#include "app/served_version.h"

#include <cctype>
#include <string_view>
#include <thread>

#include "app/curl_library.h"
#include "base/debug_log.h"
#include "platform/file_placement.h"
#include "platform/files.h"

namespace {

// The value of header line `line` when its name is `name` (in any letter case), trimmed.
bool HeaderValue(std::string_view line, std::string_view name, std::string* value) {
  // `name` must be given in lower case, since only the line's letters are folded; the colon must
  // follow the name directly, so "ETag :" does not match.
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  *value = v;
  // An empty value counts as no header, so it never replaces an earlier value with nothing.
  return !value->empty();
}

// Called by curl once per header line; returning anything other than size * count would make curl
// abort the transfer.
size_t KeepHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::string*>(user);
  std::string_view line(data, size * count);
  // A redirect's headers are not the file's: only the last response counts.
  if (line.substr(0, 5) == "HTTP/") headers->clear();
  headers->append(line);
  return size * count;
}

// Any body bytes a server sends are counted as taken and dropped.
size_t DropBody(char*, size_t size, size_t count, void*) { return size * count; }

// A validator goes back to the server in a header: one with bytes that could end or add a header
// line, or that are not ASCII, is not taken.
bool SendableInHeader(std::string_view value) {
  // Tab and every other control byte, DEL, and all bytes from 0x80 up are refused.
  for (unsigned char c : value)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

std::string RecordOf(const std::string& url, const ServedVersion& version) {
  // Three lines: address, validator and length, e.g. "<url>\netag:\"v1\"\n4096\n". A missing
  // record reads as empty and so never equals one.
  return url + "\n" + version.validator + "\n" + std::to_string(version.length) + "\n";
}

std::string ReadSmallFile(const platform::HeldFolder& folder, const std::u16string& name) {
  auto file = folder.OpenToRead(name.c_str());
  // At most 16384 bytes are read; a longer record comes back cut and no longer matches.
  std::string text(16384, '\0');
  size_t done = 0;
  if (!file || !file->Read(text.data(), text.size(), &done)) return std::string();
  text.resize(done);
  return text;
}

}  // namespace

std::string ValidatorOfHeaders(const std::string& headers) {
  std::string etag, modified, value;
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find('\n', start);
    if (end == std::string::npos) end = headers.size();
    std::string_view line(headers.data() + start, end - start);
    // A weak ETag ("W/...") names equal content, not equal bytes: ranges of it cannot be joined.
    if (HeaderValue(line, "etag", &value) && value.rfind("W/", 0) != 0) etag = SendableInHeader(value) ? value : "";
    if (HeaderValue(line, "last-modified", &value)) modified = SendableInHeader(value) ? value : "";
    start = end + 1;
  }
  // With both headers present the strong ETag wins, giving e.g. "etag:\"v1\"".
  if (!etag.empty()) return "etag:" + etag;
  return modified.empty() ? std::string() : "last-modified:" + modified;
}

ServedVersion AskServedVersion(const std::string& url, int boundMs) {
  ServedVersion version;
  const CurlApi* api = Curl();
  CURL* curl = api ? api->easyInit() : nullptr;
  if (!curl) return version;
  std::string headers;
  api->easySetopt(curl, CURLOPT_URL, url.c_str());
  LimitToWebProtocols(api, curl);
  // NOBODY makes this a HEAD request: only headers arrive.
  api->easySetopt(curl, CURLOPT_NOBODY, 1L);
  // Asked from several threads at once: no signal may end another's wait.
  api->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
  api->easySetopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(boundMs));
  api->easySetopt(curl, CURLOPT_HEADERFUNCTION, &KeepHeader);
  api->easySetopt(curl, CURLOPT_HEADERDATA, &headers);
  api->easySetopt(curl, CURLOPT_WRITEFUNCTION, &DropBody);
  const CURLcode result = api->easyPerform(curl);
  long status = 0;
  curl_off_t length = -1;
  // Only a 2xx answer counts. Any other outcome leaves the version unanswered, and the log shows
  // status 0 when no status was read.
  if (result == CURLE_OK && api->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200 &&
      status < 300) {
    version.answered = true;
    version.validator = ValidatorOfHeaders(headers);
    char* type = nullptr;
    if (api->easyGetinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
      std::string_view t(type);
      // Parameters are cut and the type is folded to lower case: "Text/HTML; charset=UTF-8"
      // becomes "text/html".
      t = t.substr(0, t.find(';'));
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      for (char c : t) version.type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // curl reports -1 when the server sent no length; the length then stays -1.
    if (api->easyGetinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      version.length = length;
  } else {
    DebugLog("Download of %s: the server's version was not learnt (%s, status %ld)\n", url.c_str(),
             api->easyStrerror(result), status);
  }
  api->easyCleanup(curl);
  return version;
}

bool ServedVersion::IsPage() const {
  if (type == "text/html" || type == "application/xhtml+xml" || type == "application/json" || type == "text/json")
    return true;
  // "application/problem+json" and the like.
  return type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0;
}

std::string ServedVersion::IfRange() const {
  // The first colon ends the "etag" or "last-modified" prefix, so any colons in a Last-Modified
  // time stay in the value.
  const size_t colon = validator.find(':');
  return colon == std::string::npos ? std::string() : validator.substr(colon + 1);
}

std::vector<ServedVersion> AskServedVersions(const std::vector<std::string>& urls, int boundMs) {
  std::vector<ServedVersion> answers(urls.size());
  // A single address is asked on the calling thread. An empty list gets no answers and starts no
  // thread.
  if (urls.size() == 1) {
    answers[0] = AskServedVersion(urls[0], boundMs);
    return answers;
  }
  Curl();  // loaded once, before the threads
  std::vector<std::thread> askers;
  for (size_t i = 0; i < urls.size(); ++i)
    askers.emplace_back([&, i] { answers[i] = AskServedVersion(urls[i], boundMs); });
  for (std::thread& asker : askers) asker.join();
  return answers;
}

std::vector<std::string> AddressesOfOneVersion(const std::vector<std::string>& urls,
                                               const std::vector<ServedVersion>& answers, ServedVersion* version) {
  *version = ServedVersion();
  bool anyAnswer = false, chosen = false;
  std::vector<std::string> kept;
  for (size_t i = 0; i < urls.size() && i < answers.size(); ++i) {
    const ServedVersion& answer = answers[i];
    anyAnswer = anyAnswer || answer.answered;
    // Unanswered addresses and pages are dropped. The first answer that is a file sets the version
    // the rest must match.
    if (!answer.answered || answer.IsPage()) continue;
    if (!chosen) {
      *version = answer;
      chosen = true;
    }
    // Ranges of another version would be joined to this one's.
    if (answer.SameFile(*version)) kept.push_back(urls[i]);
  }
  // With no answer at all, every address is returned; otherwise only the matching ones are
  // returned, which is none when only pages answered.
  return anyAnswer ? kept : urls;
}

bool KeepPartialOfSameVersion(const platform::HeldFolder& folder, const std::u16string& name, const std::string& url,
                              const ServedVersion& now) {
  const std::u16string control = name + u".aria2", record = name + u".version";
  // A file checked and not yet put in place (".done") is the partial of a whole download.
  const std::u16string done = name + u".done";
  // Any one of the file, aria2's control file or the ".done" file counts as a partial.
  const bool partial = folder.Has(name.c_str()) || folder.Has(control.c_str()) || folder.Has(done.c_str());
  const std::string recorded = ReadSmallFile(folder, record);
  // The partial is kept only with a known validator and a positive length that match the record;
  // the record is then left as it is.
  if (partial && !now.validator.empty() && now.length > 0 && recorded == RecordOf(url, now)) return true;
  if (partial) {
    DebugLog("Download of %s: its partial is of another version of the file or none known, fetched from its start\n",
             url.c_str());
    folder.Remove(name.c_str());
    folder.Remove(control.c_str());
    folder.Remove(done.c_str());
  }
  // The record is rewritten with the version now served even when there was no partial, so the
  // next start has something to compare with.
  folder.Remove(record.c_str());
  const std::string text = RecordOf(url, now);
  if (auto out = folder.CreatePrivate(record.c_str())) {
    size_t written = 0;
    out->Write(text.data(), text.size(), &written);
  }
  return false;
}
