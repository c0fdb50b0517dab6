#pragma once
// libcurl, loaded by the first request that needs it, not linked: linked, it and the thirty libraries
// it needs (TLS, Kerberos, LDAP, SSH) would be loaded at every start, before the window appears.
#include <curl/curl.h>

struct CurlApi {
  decltype(&curl_global_init) globalInit;
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_perform) easyPerform;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_easy_cleanup) easyCleanup;
};

// The library's entry points, loaded and initialised once; null when it cannot be loaded.
const CurlApi* Curl();

// Limits a transfer to HTTP and HTTPS, its redirects too, with the server's certificate checked.
void LimitToWebProtocols(const CurlApi* api, CURL* curl);
