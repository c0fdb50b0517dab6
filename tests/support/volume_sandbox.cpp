/*
 * Maps the letter to the sandbox's temporary folder on construction; the destructor resets the
 * whole volume namespace, not just that letter, and Path prefixes names with "T:\".
 */
#include "support/volume_sandbox.h"

#include "platform/volume_namespace.h"

namespace testsupport {

VolumeSandbox::VolumeSandbox(char16_t letter) : letter_(letter) {
  platform::VolumeNamespace::SetMountPoint(letter_, dir_.path());
}

VolumeSandbox::~VolumeSandbox() { platform::VolumeNamespace::Reset(); }

std::u16string VolumeSandbox::Path(const std::u16string& relative) const {
  std::u16string p;
  p += letter_;
  p += u":\\";
  return p + relative;
}

}  // namespace testsupport
