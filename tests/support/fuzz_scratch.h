#pragma once
// Where a fuzz target writes the files its code under test reads: the folder the fuzz script made for
// the run and removes after it (ZZ_FUZZ_SCRATCH), else /dev/shm. One name per process and purpose.
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fuzzsupport {

inline std::string ScratchPath(const std::string& name) {
  const char* folder = std::getenv("ZZ_FUZZ_SCRATCH");
  return std::string(folder && *folder ? folder : "/dev/shm") + "/zz-" + name + "-" + std::to_string(::getpid());
}

}  // namespace fuzzsupport
