/*
 * Builds aria2 JSON-RPC requests as jansson objects and reads members of the answers. Every
 * builder ends in NewAria2Request, which takes over the parameter array. When a step of building
 * the parameters fails, the partial array is released and the request goes out without "params"
 * rather than not at all. Parameter arrays start with the secret as "token:<secret>".
 * SetAddUriFolder edits an addUri request already built, and the readers give empty or zero values
 * for members that are missing or of another type.
 */
#include "app/aria2_rpc_requests.h"

#include <charconv>

namespace {

// Puts the secret in aria2's form for the first parameter: the secret "ab12" gives "token:ab12".
json_t* Token(const std::string& secret) { return json_string(("token:" + secret).c_str()); }

// Appends `value` to `array`, taking over its reference; false (the value released) when either is missing.
bool Append(json_t* array, json_t* value) {
  if (!array) {
    json_decref(value);
    return false;
  }
  return json_array_append_new(array, value) == 0;
}

// aria2 sends numbers as decimal strings, and the whole string must parse: "1048576" gives
// 1048576, while "12x", "", a number too large for T, or a missing member give 0.
template <typename T>
T DecimalMember(json_t* object, const char* name) {
  const char* text = json_string_value(json_object_get(object, name));
  T value = 0;
  if (!text) return 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end ? value : 0;
}

}  // namespace

// On any failed step the object is released and null is returned.
json_t* NewAria2Request(int id, const char* method, json_t* params) {
  json_t* request = json_object();
  if (!request || json_object_set_new(request, "id", json_integer(id)) != 0 ||
      json_object_set_new(request, "jsonrpc", json_string("2.0")) != 0 ||
      json_object_set_new(request, "method", json_string(method)) != 0 ||
      (params && json_object_set_new(request, "params", params) != 0)) {
    json_decref(request);
    return nullptr;
  }
  return request;
}

json_t* BuildAddUriRequest(int id, const std::string& secret, const std::vector<std::string>& urls,
                           const std::string* outName, const std::string& ifRange) {
  // Stays null without `outName`, so the request then carries no "params".
  json_t* params = nullptr;
  if (outName) {
    params = json_array();
    json_t* uris = json_array();
    json_t* options = json_object();
    // A file of that name without aria2's control file beside it was not left by an earlier run of this
    // download: it is written anew, never taken as done or continued. One with a control file is continued.
    bool ok = options && json_object_set_new(options, "continue", json_string("false")) == 0 &&
              json_object_set_new(options, "allow-overwrite", json_string("true")) == 0 &&
              json_object_set_new(options, "out", json_string(outName->c_str())) == 0 &&
              json_object_set_new(options, "connect-timeout", json_string("30")) == 0;
    // aria2's "header" option is an array of header lines; here it holds the one If-Range line.
    if (ok && !ifRange.empty()) {
      json_t* headers = json_array();
      ok = Append(headers, json_string(("If-Range: " + ifRange).c_str())) &&
           json_object_set_new(options, "header", headers) == 0;
    }
    // Once a step has failed, the remaining URLs are not appended.
    for (const std::string& url : urls) ok = ok && Append(uris, json_string(url.c_str()));
    if (!ok) {
      json_decref(uris);
      json_decref(options);
      // Nulled so that the Appends below fail, which releases params and leaves the request
      // without them.
      uris = options = nullptr;
    }
    // Each Append comes before `&& ok` so that it runs even after a failure and takes over its
    // value; otherwise uris and options would be owned by nothing.
    ok = Append(params, Token(secret)) && ok;
    ok = Append(params, uris) && ok;
    ok = Append(params, options) && ok;
    if (!ok) {
      json_decref(params);
      params = nullptr;
    }
  }
  return NewAria2Request(id, "aria2.addUri", params);
}

namespace {

// A request whose parameters are the secret and a GID.
json_t* BuildGidRequest(int id, const char* method, const std::string& secret, const std::string& gid) {
  json_t* params = json_array();
  // The parameters are [token, gid]; if either fails, the request goes without them.
  if (!Append(params, Token(secret)) || !Append(params, json_string(gid.c_str()))) {
    json_decref(params);
    params = nullptr;
  }
  return NewAria2Request(id, method, params);
}

}  // namespace

void SetAddUriFolder(json_t* request, const std::string& dir) {
  json_t* params = json_object_get(request, "params");
  // The options object is the last parameter. A request built without a name has no params: the
  // size is 0, 0 - 1 wraps to the largest size_t, json_array_get returns null, and nothing is set.
  json_t* options = json_array_get(params, json_array_size(params) - 1);
  if (json_is_object(options)) json_object_set_new(options, "dir", json_string(dir.c_str()));
}

json_t* BuildTellStatusRequest(int id, const std::string& secret, const std::string& gid) {
  return BuildGidRequest(id, "aria2.tellStatus", secret, gid);
}

json_t* BuildForceRemoveRequest(int id, const std::string& secret, const std::string& gid) {
  return BuildGidRequest(id, "aria2.forceRemove", secret, gid);
}

json_t* BuildForceShutdownRequest(int id, const std::string& secret) {
  json_t* params = json_array();
  if (!Append(params, Token(secret))) {
    json_decref(params);
    params = nullptr;
  }
  return NewAria2Request(id, "aria2.forceShutdown", params);
}

std::string ReadAddUriGid(json_t* response) {
  const char* gid = json_string_value(json_object_get(response, "result"));
  return gid ? gid : "";
}

Aria2DownloadStatus ReadTellStatus(json_t* response) {
  Aria2DownloadStatus s;
  json_t* result = json_object_get(response, "result");
  // `known` stays false, and every member stays empty, when the answer has no "result" object.
  if (!json_is_object(result)) return s;
  s.known = true;
  if (const char* status = json_string_value(json_object_get(result, "status"))) s.status = status;
  s.downloadSpeed = DecimalMember<uint32_t>(result, "downloadSpeed");
  s.totalLength = DecimalMember<uint64_t>(result, "totalLength");
  s.completedLength = DecimalMember<uint64_t>(result, "completedLength");
  json_t* files = json_object_get(result, "files");
  // A missing or empty "files" array leaves the path empty, since each lookup along the way
  // returns null.
  if (const char* path = json_string_value(json_object_get(json_array_get(files, 0), "path"))) s.firstFilePath = path;
  if (const char* code = json_string_value(json_object_get(result, "errorCode"))) s.errorCode = code;
  if (const char* message = json_string_value(json_object_get(result, "errorMessage"))) s.errorMessage = message;
  return s;
}

std::string ReadRpcError(json_t* response) {
  json_t* error = json_object_get(response, "error");
  if (!json_is_object(error)) return "";
  const char* message = json_string_value(json_object_get(error, "message"));
  // json_integer_value gives 0 for a missing code; {"code": 1, "message": "Unauthorized"} gives
  // "code 1: Unauthorized".
  return "code " + std::to_string(json_integer_value(json_object_get(error, "code"))) + ": " + (message ? message : "");
}
