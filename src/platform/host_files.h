#pragma once
// Questions about host paths and the process environment, for code above the layer that holds host
// paths already (skin folders, fonts, files a program path maps to).
#include <cstdint>
#include <string>

namespace platform {

// The value of an environment variable, or empty when it is unset.
std::string EnvironmentValue(const char* name);

bool HostPathExists(const std::string& path);
bool IsHostRegularFile(const std::string& path);
// False when the path cannot be queried.
bool HostFileSize(const std::string& path, uint64_t* size);
// The path with links and "." and ".." resolved as far as it exists, the rest kept as given;
// empty when it cannot be resolved.
std::string WeaklyCanonicalHostPath(const std::string& path);

}  // namespace platform
