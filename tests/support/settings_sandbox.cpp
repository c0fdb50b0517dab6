/*
 * Routes the settings store to state/settings.json inside a temporary folder of its own while the
 * object lives.
 */
#include "support/settings_sandbox.h"

#include "platform/settings_store.h"

namespace testsupport {

SettingsSandbox::SettingsSandbox() : file_(dir_ / "state/settings.json") {
  platform::SettingsStore::SetFilePath(file_);
}

SettingsSandbox::~SettingsSandbox() { platform::SettingsStore::SetFilePath(""); }

}  // namespace testsupport
