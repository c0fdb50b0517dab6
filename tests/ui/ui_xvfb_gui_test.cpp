// End to end on a real X display: the test starts its own Xvfb, shows a kit window,
// and xdotool clicks a button and types into an edit like a user would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/xvfb_display.h"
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
                       " | head -n1); xdotool windowfocus --sync $wid; "
                       "xdotool mousemove --sync " +
                       centre(go) +
                       " click 1; sleep 0.2; "
                       "xdotool mousemove --sync " +
                       centre(edit) +
                       " click 1; sleep 0.2; "
                       "xdotool type --delay 30 'hello kit'";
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

}  // namespace
}  // namespace ui
