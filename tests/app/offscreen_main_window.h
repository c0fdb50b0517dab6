#pragma once
// The real main window in the test's own process on SDL's offscreen display, with the linked skin,
// no system device notices and its start-up notice closed.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/main_frame.h"
#include "platform/embedded_blob.h"
#include "ui/ui_kit.h"
#include "ui/zip_skin_source.h"

// Runs the UI thread's messages for `ms` milliseconds.
inline void PumpFor(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    ui::PumpPendingMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The window, or null when it could not be made.
inline MainFrame* OpenOffscreenMainWindow() {
  ui::ShutdownKit();
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  platform::EmbeddedBlob skin = platform::FindEmbeddedBlob("SKIN");
  if (!skin.data || !ui::SetSkinZip(skin.data, skin.size)) return nullptr;
  MainFrame::listenToSystemDevices = false;
  auto* frame = new MainFrame;
  if (frame->Create(0, u"main", ui::WS_VISIBLE, 0) == 0) return nullptr;
  PumpFor(50);
  if (ui::CPaintManagerUI* notice = ui::CPaintManagerUI::FindManagerByName(u"NotificationWnd"))
    notice->SendNotify(notice->FindControl(u"btn_close"), u"click");
  PumpFor(20);
  return frame;
}

inline void CloseOffscreenMainWindow(MainFrame* frame) {
  if (frame && ui::IsWindow(frame->GetHWND())) frame->DestroyWindow();
  ui::ShutdownKit();
  unsetenv("SDL_VIDEODRIVER");
  MainFrame::listenToSystemDevices = true;
}
