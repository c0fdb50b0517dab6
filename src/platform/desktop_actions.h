#pragma once
// What the program asks of the desktop: open a web link in the user's browser, restart the machine.
#include <functional>
#include <string>

namespace platform {

// Opens an http or https address with the desktop's opener; other schemes are refused (the
// addresses come from downloaded configuration). Does not wait for the browser.
bool OpenLink(const std::u16string& url);
// Asks the system to restart now, without waiting for inhibitors. Does not wait.
bool RequestReboot();

// Tests stand in for both (an empty function restores the real action).
void SetOpenLinkHandler(std::function<bool(const std::string& utf8Url)> handler);
void SetRebootHandler(std::function<bool()> handler);

}  // namespace platform
