#pragma once
// Maps a drive letter to a fresh private folder for the lifetime of the object, and puts the
// volume namespace back to its defaults afterwards.
#include <string>

#include "support/test_support.h"

namespace testsupport {

class VolumeSandbox {
 public:
  explicit VolumeSandbox(char16_t letter = u'T');
  ~VolumeSandbox();
  VolumeSandbox(const VolumeSandbox&) = delete;
  VolumeSandbox& operator=(const VolumeSandbox&) = delete;
  // Host path of a name below the volume's root ("a/b").
  std::string Host(const std::string& relative) const { return dir_ / relative; }
  // Program path of a name below the volume's root (u"a\\b").
  std::u16string Path(const std::u16string& relative) const;
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  char16_t letter_;
};

}  // namespace testsupport
