#pragma once
// What kind of process this is on the running system.
#include <string>

namespace platform {

// True when this is a 32-bit process on a 64-bit system (Windows: WOW64; here a 32-bit program on a
// kernel that reports x86_64, which `linux32` hides).
bool IsCompatibilityProcess();

// The variable through which the 32-bit launcher names its own path to the 64-bit build it starts:
// the file that build's self-update replaces and restarts.
inline constexpr const char* kLauncherPathVariable = "ZZ_LAUNCHER_PATH";

// Sets a variable of this process's environment, which programs it starts inherit.
bool SetInheritedVariable(const char* name, const std::u16string& value);
// A variable of this process's environment; empty when it is not set.
std::u16string GetInheritedVariable(const char* name);

}  // namespace platform
