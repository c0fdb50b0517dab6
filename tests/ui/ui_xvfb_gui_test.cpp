// End to end on a real X display: the test starts its own Xvfb, shows a kit window,
// and xdotool clicks a button and types into an edit like a user would.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/shared_library.h"
#include "support/log_capture.h"
#include "support/xvfb_display.h"
#include "ui/kit_internal.h"
#include "ui/ui_test_helpers.h"

namespace ui {
namespace {

using testsupport::Run;
using testsupport::ShellQuote;

constexpr const char* kLayout = R"xml(<Window size="320,160" caption="0,0,0,30">
  <VerticalLayout name="root" bkcolor="#FFFFFFFF" inset="10,40,10,10" childpadding="10">
    <Button name="btn_go" text="Go" height="40" bkcolor="#FF2A7AE2" textcolor="#FFFFFFFF"/>
    <Edit name="edit" height="30"/>
  </VerticalLayout>
</Window>)xml";

class E2EWindow : public WindowImplBase {
 public:
  std::u16string_view GetWindowClassName() const override { return u"E2E"; }
  std::u16string GetSkinFile() override { return u"e2e.xml"; }
  void Notify(TNotifyUI& msg) override {
    if (msg.sType == u"click") clicks.push_back(msg.pSender->GetName());
  }
  CControlUI* Find(std::u16string_view name) { return paintManager_.FindControl(name); }
  std::vector<std::u16string> clicks;
};

TEST(XvfbEndToEnd, ClickReachesTheNotifierAndTypedTextReachesTheEdit) {
  if (!testsupport::HaveTool("Xvfb"))
    GTEST_SKIP() << "Xvfb is not installed (package xvfb); end-to-end UI test skipped";
  if (!testsupport::HaveTool("xdotool")) GTEST_SKIP() << "xdotool is not installed; end-to-end UI test skipped";
  testsupport::OwnXvfb x;
  ASSERT_TRUE(x.Start()) << "could not start Xvfb on a free display";
  ShutdownKit();  // a kit started on another display driver starts again on this one
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  uitest::TempSkin skin;
  skin.Write("e2e.xml", kLayout);

  const std::string title = "zz-ui-e2e-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  E2EWindow w;
  ASSERT_NE(w.Create(0, FromUtf8(title), 0, 0), 0u);
  w.MoveWindow(100, 100);
  w.ShowWindow();
  PumpPendingMessages();
  Rect win = w.GetWindowRect();
  Rect go = w.Find(u"btn_go")->GetPos();
  Rect edit = w.Find(u"edit")->GetPos();
  auto centre = [&](const Rect& r) {
    return std::to_string(win.left + (r.left + r.right) / 2) + " " + std::to_string(win.top + (r.top + r.bottom) / 2);
  };

  std::atomic<bool> typed{false};
  std::string script = "set -e; wid=$(timeout 10 xdotool search --sync --name " + ShellQuote(title) +
                       " | head -n1); timeout 20 xdotool windowfocus --sync $wid; "
                       "timeout 20 xdotool mousemove --sync " +
                       centre(go) +
                       " click 1; sleep 0.2; "
                       "timeout 20 xdotool mousemove --sync " +
                       centre(edit) +
                       " click 1; sleep 0.2; "
                       "timeout 20 xdotool type --delay 30 'hello kit'";
  testsupport::CommandResult driver;
  std::thread user([&] {
    driver = testsupport::Run(script);
    // Let the last key events arrive, then look at the edit from the UI thread.
    for (int i = 0; i < 50 && !typed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      PostToUiThread([&] {
        if (static_cast<CEditUI*>(w.Find(u"edit")->GetInterface(u"Edit"))->GetText() == u"hello kit") typed = true;
      });
    }
    PostToUiThread([] { PostQuitMessage(0); });
  });
  MessageLoop();
  user.join();
  EXPECT_EQ(driver.exitCode, 0) << driver.output;
  EXPECT_EQ(w.clicks, std::vector<std::u16string>{u"btn_go"});
  EXPECT_EQ(static_cast<CEditUI*>(w.Find(u"edit")->GetInterface(u"Edit"))->GetText(), u"hello kit");
  EXPECT_TRUE(w.Find(u"edit")->IsFocused());
  w.DestroyWindow();
  ShutdownKit();
  unsetenv("SDL_VIDEODRIVER");
}

// A message sent to a window that is gone, as SDL's wake-up of a waiting UI thread can be when a
// menu or a message box closes meanwhile: the server's BadWindow is logged and the program goes on,
// also when the error is read only as a connection closes after video has ended (Xlib's default
// handler would end the program, with any running job).
TEST(XvfbEndToEnd, AProtocolErrorIsLoggedAndTheProgramGoesOn) {
  if (!testsupport::HaveTool("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  testsupport::OwnXvfb x;
  ASSERT_TRUE(x.Start()) << "could not start Xvfb on a free display";
  ShutdownKit();
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  testsupport::LogCapture log;

  uitest::TempSkin skin;
  skin.Write("e2e.xml", kLayout);
  E2EWindow w;
  ASSERT_NE(w.Create(0, u"zz-ui-gone", 0, 0), 0u);
  w.ShowWindow();
  PumpPendingMessages();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(internal::FindWindow(w.GetHWND())->sdl, &info)) << SDL_GetError();
  ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
  const Window gone = info.info.x11.window;
  w.DestroyWindow();
  PumpPendingMessages();

  auto x11 = platform::SharedLibrary::LoadSystem("libX11.so.6");
  ASSERT_NE(x11, nullptr);
  auto open = reinterpret_cast<Display* (*)(const char*)>(x11->Find("XOpenDisplay"));
  auto close = reinterpret_cast<int (*)(Display*)>(x11->Find("XCloseDisplay"));
  auto send = reinterpret_cast<Status (*)(Display*, Window, Bool, long, XEvent*)>(x11->Find("XSendEvent"));
  auto sync = reinterpret_cast<int (*)(Display*, Bool)>(x11->Find("XSync"));
  ASSERT_TRUE(open && close && send && sync);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = gone;
  event.xclient.format = 32;
  const std::string logged = "X error 3 (request 25.";
  // While the kit runs, on its own connection.
  send(info.info.x11.display, gone, False, NoEventMask, &event);
  sync(info.info.x11.display, False);
  EXPECT_EQ(log.Count(logged), 1);
  // After video has ended, read as the connection closes.
  ShutdownKit();
  Display* late = open(x.display().c_str());
  ASSERT_NE(late, nullptr);
  send(late, gone, False, NoEventMask, &event);
  close(late);
  EXPECT_EQ(log.Count(logged), 2);
  unsetenv("SDL_VIDEODRIVER");
}

}  // namespace
}  // namespace ui
