#pragma once
// What the jobs of the boot and image libraries see of the application: the settings and the
// download cache, and the user's language for the Windows tools. The application implements them.
#include "base/wide_string.h"

class Environment {
 public:
  // false when either is null; a name already present keeps its first value (still true).
  virtual bool SetValue(const char16_t* name, const char16_t* value) = 0;
  // Null when the name is absent or null.
  virtual const char16_t* GetValue(const char16_t* name) = 0;
  // true when the name was present and is now removed.
  virtual bool RemoveValue(const char16_t* name) = 0;
  virtual WideString GetAppDataDir() = 0;

 protected:
  virtual ~Environment() = default;
};

// The settings object published by start-up between the settings load and the end of the
// message loop; null outside that time.
Environment* GetEnvironment();
void SetEnvironment(Environment* environment);

// The download cache as the installers and the recovery task see it.
class CacheOps {
 public:
  // The key of resource 1 (PEBoot), 2 (PELite) or 3 (DriverGenius): its URL list, or null when
  // the configuration does not define it.
  virtual const void* GetKey(int resourceId) = 0;
  // true and the stored path when the key is cached (whether the file still exists is not asked).
  virtual bool Lookup(const void* key, WideString* path) = 0;
  // A PE installer moved the resource's file: the new path, no longer deleted at exit.
  virtual void SetPath(int resourceId, const WideString& path) = 0;
  // The cached file survives the exit.
  virtual void Keep(const void* key) = 0;

 protected:
  virtual ~CacheOps() = default;
};

// A language name is 1 to 84 letters, digits and hyphens: nothing that could leave a folder or
// break a command line.
bool IsSafeLanguageName(const char16_t* name);

// The locale name of the user's UI language for the Windows tools (boot entries, boot repair),
// checked with IsSafeLanguageName; else the configured default language (see
// SetDefaultLanguageSource), else "zh-CN". Not tied to the skin.
const char16_t* GetUILanguageName();
// The settings install where the configured default language comes from.
void SetDefaultLanguageSource(WideString (*source)());
