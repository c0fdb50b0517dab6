#pragma once
// The main window's own messages and the window timer the download sinks share.
#include <cstdint>

#include "ui/ui_types.h"

constexpr uint32_t WM_MEDIA_CHANGED = ui::WM_USER + 10;
constexpr uint32_t WM_DEVICE_CHANGE_SETTLED = ui::WM_USER + 11;
constexpr uint32_t WM_SHOW_APPDATA_SETTING = ui::WM_USER + 12;
constexpr uint32_t WM_SHOW_FIXUP_BOOT = ui::WM_USER + 13;
constexpr uint32_t WM_SHOW_LOG_PATH = ui::WM_USER + 14;
constexpr uint32_t WM_CONFIG_UPDATE_DONE = ui::WM_USER + 50;
constexpr uint32_t WM_NEW_VERSION_INSTALLED = ui::WM_USER + 51;
constexpr uint32_t WM_IMAGE_SEARCH_DONE = ui::WM_USER + 100;
// A job's sink has finished: wParam = the result code (as a signed value), lParam = the sink's
// MessageNotify part.
constexpr uint32_t WM_PROGRESS_DONE = ui::WM_USER + 101;

// Window timer of the download sinks: every download sink in the filter list polls on its ticks.
constexpr uintptr_t ARIA2_STATUS_TIMER_ID = 200;
constexpr unsigned kAria2StatusTimerPeriodMs = 600;
// Window timer of a wizard's volume question: its bound has passed.
constexpr uintptr_t WIZARD_VOLUME_TIMER_ID = 201;
