#pragma once
// The PE ISO's own configuration, "/.config/config.xml": the WIM to boot and the include and exclude
// patterns of the files the installers put at the system root (Dependency) and beside the WIM (Addition).
#include <cstddef>
#include <string>
#include <vector>

class IsoConfig {
 public:
  // Loads the configuration from the file's bytes. Anything that does not parse leaves it empty.
  void Load(const char* xml, size_t size);

  bool DependencyIncludes(const char* isoPath) const;
  bool AdditionIncludes(const char* isoPath) const;

  std::string BootImage;
  std::vector<std::string> dependencyInclude;
  std::vector<std::string> dependencyExclude;
  std::vector<std::string> additionInclude;
  std::vector<std::string> additionExclude;
  bool valid = false;
};

// Extraction filters: true means the file or folder is not written.
bool SkipUnlessDependency(const char* isoPath, IsoConfig* config);
bool SkipUnlessAddition(const char* isoPath, IsoConfig* config);
