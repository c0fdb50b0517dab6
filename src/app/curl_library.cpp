/*
 * Resolves libcurl's entry points at run time from the system's shared library, once per process,
 * and sets the options that confine a transfer to web protocols. Curl() keeps the library handle
 * and the table of entry points in function-local statics, so the table stays valid for the
 * program's life and every caller gets the same pointer, or the same null.
 */
#include "app/curl_library.h"

#include <memory>

#include "base/debug_log.h"
#include "platform/shared_library.h"

namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

template <class F>
bool FindEntry(const platform::SharedLibrary& library, const char* name, F* entry) {
  *entry = reinterpret_cast<F>(library.Find(name));
  return *entry != nullptr;
}

}  // namespace

const CurlApi* Curl() {
  // The lambda runs once, under C++ static initialisation; a failure is cached too, so a missing
  // library is not looked for again on later calls.
  static const CurlApi* api = []() -> const CurlApi* {
    static std::unique_ptr<platform::SharedLibrary> library = platform::SharedLibrary::LoadSystem(kCurlLibrary);
    static CurlApi entries;
    // One missing entry point makes the whole table unusable, even when the earlier ones were
    // found.
    if (!library || !FindEntry(*library, "curl_global_init", &entries.globalInit) ||
        !FindEntry(*library, "curl_easy_init", &entries.easyInit) ||
        !FindEntry(*library, "curl_easy_setopt", &entries.easySetopt) ||
        !FindEntry(*library, "curl_easy_perform", &entries.easyPerform) ||
        !FindEntry(*library, "curl_easy_getinfo", &entries.easyGetinfo) ||
        !FindEntry(*library, "curl_easy_strerror", &entries.easyStrerror) ||
        !FindEntry(*library, "curl_easy_cleanup", &entries.easyCleanup)) {
      DebugLog("update: %s cannot be loaded\n", kCurlLibrary);
      return nullptr;
    }
    entries.globalInit(CURL_GLOBAL_DEFAULT);
    return &entries;
  }();
  return api;
}

void LimitToWebProtocols(const CurlApi* api, CURL* curl) {
  // NOSIGNAL keeps libcurl from using signals, which matters for transfers run off the main
  // thread; redirects are followed, at most five of them.
  api->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
  api->easySetopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  api->easySetopt(curl, CURLOPT_MAXREDIRS, 5L);
#if LIBCURL_VERSION_NUM >= 0x075500
  // The compile-time header version picks the string form or the older bitmask form of the same
  // protocol limit.
  api->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easySetopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  api->easySetopt(curl, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
  api->easySetopt(curl, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
  // VERIFYHOST 2 requires the certificate's name to match the host.
  api->easySetopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  api->easySetopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
}
