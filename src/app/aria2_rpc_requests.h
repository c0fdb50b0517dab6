#pragma once
// The JSON-RPC requests the program sends to aria2c and the members it reads from the answers.
#include <jansson.h>

#include <cstdint>
#include <string>
#include <vector>

// {"id": id, "jsonrpc": "2.0", "method": method, "params": params}; "params" is left out when null.
// Takes over the reference to params. Null when the object cannot be made.
json_t* NewAria2Request(int id, const char* method, json_t* params);

// aria2.addUri with the URLs and the output file name (UTF-8; null: the name could not be converted,
// and the request goes without "params"). Option values are strings, as aria2 takes them. A
// non-empty `ifRange` (a validator without control bytes) goes with every request as If-Range, so a
// range of another version comes back as the whole file and aria2c gives up instead of joining it.
json_t* BuildAddUriRequest(int id, const std::string& secret, const std::vector<std::string>& urls,
                           const std::string* outName, const std::string& ifRange = std::string());
// Has the download of an aria2.addUri request written into the folder `dir` (a host path).
void SetAddUriFolder(json_t* request, const std::string& dir);
json_t* BuildTellStatusRequest(int id, const std::string& secret, const std::string& gid);
json_t* BuildForceShutdownRequest(int id, const std::string& secret);
json_t* BuildForceRemoveRequest(int id, const std::string& secret, const std::string& gid);

// The GID of an addUri answer; empty when aria2 refused the download (no string "result").
std::string ReadAddUriGid(json_t* response);

// The members of a tellStatus answer that the program reads.
struct Aria2DownloadStatus {
  bool known = false;  // the answer has a "result" object: aria2 knows the GID
  std::string status;
  uint32_t downloadSpeed = 0;  // bytes per second
  uint64_t totalLength = 0;
  uint64_t completedLength = 0;
  std::string firstFilePath;  // "files"[0]."path": UTF-8 with "/" separators; empty when absent
  std::string errorCode;      // aria2's exit-status code of a failed download ("3": not found)
  std::string errorMessage;   // its words, with the HTTP status where the server gave one

  // A download in one of these states will not change any more.
  bool IsFinal() const { return status == "complete" || status == "error" || status == "removed"; }
};
Aria2DownloadStatus ReadTellStatus(json_t* response);

// The "error" of a JSON-RPC answer as "code N: message" for the debug log; empty when it has none.
std::string ReadRpcError(json_t* response);
