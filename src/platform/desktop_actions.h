#pragma once
// What the program asks of the desktop: open a web link in the user's browser, restart the machine.
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Opens an http or https address with the desktop's opener; other schemes are refused (the
// addresses come from downloaded configuration). Does not wait for the browser.
bool OpenLink(const std::u16string& url);
// Asks the system to restart now, without waiting for inhibitors. Does not wait.
bool RequestReboot();

// Starts a program (program path) that lives on after this one ends, with `args` after its name.
bool StartDetachedProgram(const std::u16string& programPath, const std::vector<std::string>& args);

// Tests stand in for both (an empty function restores the real action).
void SetOpenLinkHandler(std::function<bool(const std::string& utf8Url)> handler);
void SetRebootHandler(std::function<bool()> handler);

}  // namespace platform
