// Kit windows on SDL's offscreen display: creation from a layout, modal loops and
// their values, messages and calls from other threads, timers, the caption area,
// and keyboard input reaching a focused edit before the window procedure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "ui/ui_test_helpers.h"

namespace ui {
namespace {

// The bar is 40 rows high, matching caption='0,0,0,40'. In it, title spans x 0-100, note 100-150,
// btn_close 150-200 and the empty Control 200-300. Below the bar, three 30-row edits put btn_ok at
// y 130-170, and the trailing Control fills rows 170-200.
constexpr const char* kDialog = R"(<Window size="300,200" mininfo="200,100" caption="0,0,0,40">
  <VerticalLayout name="root">
    <HorizontalLayout name="bar" height="40">
      <Label name="title" width="100"/>
      <Text name="note" width="50"/>
      <Button name="btn_close" width="50"/>
      <Control/>
    </HorizontalLayout>
    <Edit name="edit1" height="30"/>
    <Edit name="edit2" height="30" password="true"/>
    <Edit name="edit3" height="30" readonly="true" text="fixed"/>
    <Button name="btn_ok" height="40"/>
    <Control/>
  </VerticalLayout>
</Window>)";

// The centre is (0 + 300) / 2 = 150 across and (130 + 170) / 2 = 150 down.
constexpr Point kOkCentre{150, 150};  // "btn_ok" lies at 0,130 to 300,170

struct Received {
  uint32_t message;
  WParam wParam;
  LParam lParam;
};

class TestWindow : public WindowImplBase {
 public:
  explicit TestWindow(int* finals = nullptr) : finals_(finals) {}
  std::u16string_view GetWindowClassName() const override { return u"TestWindow"; }
  std::u16string GetSkinFile() override { return u"dlg.xml"; }
  // Every notification is recorded first. A click on btn_ok then closes the window with
  // closeValue, which is how the modal "click" case returns 42.
  void Notify(TNotifyUI& msg) override {
    rec.Notify(msg);
    if (msg.sType == u"click" && msg.pSender->GetName() == u"btn_ok") Close(closeValue);
  }
  // Messages from WM_USER upward are recorded and answered with twice their wParam, so a
  // SendMessage with 21 yields 42. uiThreadSeen stays true only if every one of them ran on the UI
  // thread.
  LResult HandleCustomMessage(uint32_t m, WParam w, LParam l, bool& handled) override {
    if (m >= WM_USER) {
      received.push_back({m, w, l});
      uiThreadSeen = uiThreadSeen && IsUiThread();
      handled = true;
      return static_cast<LResult>(w * 2);
    }
    // Only timer ids below 100 are counted. The counter is incremented before the comparison, so a
    // quitAfterTicks of 0 never posts the quit.
    if (m == WM_TIMER && w < 100) {
      if (++timerTicks == quitAfterTicks) PostQuitMessage(0);
      handled = true;
      return 0;
    }
    // Every key-down that reaches the window procedure is recorded before it may be swallowed.
    // keysSeen therefore lists exactly the keys the focused control passed on.
    if (m == WM_KEYDOWN) keysSeen.push_back(w);
    if (swallowKeys && (m == WM_KEYDOWN || m == WM_CHAR)) {
      handled = true;  // as a main window that takes every key for itself
      return 0;
    }
    handled = false;
    return 0;
  }
  // With deleteSelf set, a heap-allocated window frees itself here, so the caller must use only
  // its id after that.
  void OnFinalMessage(WindowId) override {
    if (finals_) ++*finals_;
    if (deleteSelf) delete this;
  }
  CControlUI* Find(std::u16string_view name) { return paintManager_.FindControl(name); }
  CEditUI* Edit(std::u16string_view name) { return static_cast<CEditUI*>(Find(name)->GetInterface(u"Edit")); }

  uitest::NotifyRecorder rec;
  std::vector<Received> received;
  std::vector<WParam> keysSeen;
  bool uiThreadSeen = true;
  int timerTicks = 0;
  int quitAfterTicks = 0;
  int closeValue = 1;
  bool swallowKeys = false;
  bool deleteSelf = false;

 private:
  int* finals_;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The offscreen video driver is chosen before any window is created.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    skin_ = std::make_unique<uitest::TempSkin>();
    skin_->Write("dlg.xml", kDialog);
  }
  void TearDown() override {
    // The kit is shut down before the skin object is destroyed, which uninstalls the folder
    // source.
    ShutdownKit();
    skin_.reset();
  }
  // This uses EXPECT rather than ASSERT, so a failed Create still returns the window object.
  std::unique_ptr<TestWindow> Open(WindowId owner = 0) {
    auto w = std::make_unique<TestWindow>();
    EXPECT_NE(w->Create(owner, u"test", WS_VISIBLE, 0), 0u);
    return w;
  }
  // The move, press and release are queued in that order and handled by the next pump or message
  // loop, as uitest::Click does synchronously.
  static void PostClick(WindowId w, Point p) {
    PostMessage(w, WM_MOUSEMOVE, 0, MakeLParam(p.x, p.y));
    PostMessage(w, WM_LBUTTONDOWN, 0, MakeLParam(p.x, p.y));
    PostMessage(w, WM_LBUTTONUP, 0, MakeLParam(p.x, p.y));
  }
  static Point Centre(CControlUI* c) {
    const Rect& r = c->GetPos();
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }
  std::unique_ptr<uitest::TempSkin> skin_;
};

TEST_F(WindowTest, TakesItsSizeFromTheLayoutAndSendsWindowInitOnce) {
  auto w = Open();
  EXPECT_EQ(w->GetClientSize().cx, 300);
  EXPECT_EQ(w->GetClientSize().cy, 200);
  EXPECT_TRUE(IsWindow(w->GetHWND()));
  // Two pumps are made before counting; windowinit must still arrive exactly once.
  PumpPendingMessages();
  PumpPendingMessages();
  EXPECT_EQ(w->rec.Of(u"windowinit").size(), 1u);
  EXPECT_EQ(w->Find(u"btn_ok")->GetPos(), (Rect{0, 130, 300, 170}));
  // The paint went through the back buffer into the window.
  EXPECT_EQ(w->PaintManager().GetBackBufferPixel(5, 195), 0xFFFFFFFFu);
  w->DestroyWindow();
  EXPECT_FALSE(IsWindow(1));
}

TEST_F(WindowTest, ModalLoopReturnsTheCloseValueAndDisablesTheOwner) {
  auto owner = Open();
  WindowId ownerId = owner->GetHWND();
  struct Case {
    const char* how;
    int expected;
  } cases[] = {{"close0", 0}, {"close1", 1}, {"close7", 7}, {"click", 42}, {"destroy", 0}, {"system", 0}};
  for (const Case& c : cases) {
    int finals = 0;
    auto* dlg = new TestWindow(&finals);
    dlg->deleteSelf = true;
    dlg->closeValue = 42;
    ASSERT_NE(dlg->Create(ownerId, u"dialog", 0, 0), 0u);
    WindowId id = dlg->GetHWND();
    std::string how = c.how;
    bool ownerDisabledDuringRun = false;
    // The posted task runs inside ShowModal's loop, so it sees the owner while it is disabled. The
    // references it captures are still alive at that point.
    PostToUiThread([&, id, dlg] {
      ownerDisabledDuringRun = !IsWindowEnabled(ownerId);
      if (how == "close0")
        dlg->Close(0);
      else if (how == "close1")
        dlg->Close(1);
      else if (how == "close7")
        dlg->Close(7);
      else if (how == "click")
        PostClick(id, kOkCentre);
      else if (how == "destroy")
        dlg->DestroyWindow();
      else
        PostMessage(id, WM_CLOSE, 0, 0);
    });
    // After this returns, `dlg` has been deleted, so only `id` is used below.
    EXPECT_EQ(dlg->ShowModal(), c.expected) << c.how;  // `dlg` deleted itself on the way
    EXPECT_EQ(finals, 1) << c.how;
    EXPECT_TRUE(ownerDisabledDuringRun) << c.how;
    EXPECT_TRUE(IsWindowEnabled(ownerId)) << c.how;
    EXPECT_FALSE(IsWindow(id));
  }
}

TEST_F(WindowTest, NestedModalLoopsEndInOrderAndInputToADisabledOwnerIsDropped) {
  auto owner = Open();
  auto outer = std::make_unique<TestWindow>();
  ASSERT_NE(outer->Create(owner->GetHWND(), u"outer", 0, 0), 0u);
  int inner = -1;
  // This task runs in the outer modal loop, and the inner dialog starts its own modal loop from
  // within it.
  PostToUiThread([&] {
    // A click sent to the disabled owner does nothing.
    PostClick(owner->GetHWND(), kOkCentre);
    TestWindow dlg;
    dlg.Create(outer->GetHWND(), u"inner", 0, 0);
    // This is posted before the inner ShowModal starts, so it runs in the inner loop and ends it
    // with 3.
    PostToUiThread([&] { dlg.Close(3); });
    inner = dlg.ShowModal();
    // The outer window is closed only after the inner loop has returned, so the loops end
    // innermost first.
    outer->Close(5);
  });
  EXPECT_EQ(outer->ShowModal(), 5);
  EXPECT_EQ(inner, 3);
  EXPECT_TRUE(owner->rec.Of(u"click").empty());
}

TEST_F(WindowTest, DestroyingAnOwnerDestroysItsOwnedWindowsFirst) {
  std::vector<std::string> order;
  // Tracked only records its name in its final message, so stack-allocated windows are never
  // deleted.
  struct Tracked : TestWindow {
    Tracked(std::vector<std::string>* o, std::string n) : order(o), name(std::move(n)) {}
    void OnFinalMessage(WindowId) override { order->push_back(name); }
    std::vector<std::string>* order;
    std::string name;
  };
  Tracked owner(&order, "owner"), a(&order, "a"), b(&order, "b");
  ASSERT_NE(owner.Create(0, u"o", 0, 0), 0u);
  ASSERT_NE(a.Create(owner.GetHWND(), u"a", 0, 0), 0u);
  ASSERT_NE(b.Create(a.GetHWND(), u"b", 0, 0), 0u);
  owner.DestroyWindow();
  // The chain is owner → a → b, and destruction runs from the deepest owned window up to the
  // owner.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "owner"}));
}

TEST_F(WindowTest, CentresOverItsOwnerOrOnTheWorkArea) {
  Rect work = GetWorkArea();
  ASSERT_FALSE(work.IsEmpty());
  auto owner = Open();
  owner->CenterWindow();
  Rect o = owner->GetWindowRect();
  // The window is centred on the work area: left = work.left + (width - 300) / 2.
  EXPECT_EQ(o.left, work.left + (work.Width() - 300) / 2);
  EXPECT_EQ(o.top, work.top + (work.Height() - 200) / 2);
  owner->MoveWindow(work.left + 40, work.top + 30);
  owner->ResizeClient(500, 400);
  TestWindow dlg;
  ASSERT_NE(dlg.Create(owner->GetHWND(), u"d", 0, 0), 0u);
  dlg.CenterWindow();
  Rect d = dlg.GetWindowRect();
  // The owner is at +40,+30 with a 500 by 400 client, so the dialog lands at +40 + (500 - 300) / 2
  // = +140 and +30 + (400 - 200) / 2 = +130.
  EXPECT_EQ(d.left, work.left + 40 + (500 - 300) / 2);
  EXPECT_EQ(d.top, work.top + 30 + (400 - 200) / 2);
  // Never past the work area's edges.
  owner->MoveWindow(work.left - 400, work.top - 300);
  dlg.CenterWindow();
  d = dlg.GetWindowRect();
  // Centring over an owner placed far up and to the left is clamped to the work area's top-left
  // corner.
  EXPECT_EQ(d.left, work.left);
  EXPECT_EQ(d.top, work.top);
}

TEST_F(WindowTest, MessagesAndCallsFromOtherThreadsReachTheUiThread) {
  auto w = Open();
  WindowId id = w->GetHWND();
  std::atomic<int> ranOnUi{0};
  LResult sent = 0;
  std::thread worker([&] {
    EXPECT_FALSE(IsUiThread());
    // These five posts must arrive in order with their wParam and lParam intact.
    for (int i = 0; i < 5; ++i) PostMessage(id, WM_USER + 101, static_cast<WParam>(i), 10 + i);
    for (int i = 0; i < 20; ++i) {
      PostToUiThread([&] {
        if (IsUiThread()) ++ranOnUi;
      });
    }
    // The worker is blocked until the main thread, which is running MessageLoop, answers. The
    // reply is 21 * 2 = 42.
    sent = SendMessage(id, WM_USER + 11, 21, 0);  // waits until the UI thread answered
    // An unknown window id makes SendMessage return 0 and PostMessage return false.
    EXPECT_EQ(SendMessage(9999, WM_USER, 1, 1), 0);
    EXPECT_FALSE(PostMessage(9999, WM_USER, 1, 1));
    // The quit is queued last, so MessageLoop returns 4 after the posts, all 20 tasks and the sent
    // message have run.
    PostToUiThread([] { PostQuitMessage(4); });
  });
  EXPECT_EQ(MessageLoop(), 4);
  worker.join();
  EXPECT_EQ(sent, 42);
  EXPECT_EQ(ranOnUi.load(), 20);
  // Six messages arrive: five posted and one sent, in the order the worker issued them.
  ASSERT_EQ(w->received.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(w->received[static_cast<size_t>(i)].message, WM_USER + 101);
    EXPECT_EQ(w->received[static_cast<size_t>(i)].wParam, static_cast<WParam>(i));
    EXPECT_EQ(w->received[static_cast<size_t>(i)].lParam, 10 + i);
  }
  EXPECT_EQ(w->received[5].message, WM_USER + 11);
  EXPECT_TRUE(w->uiThreadSeen);
}

TEST_F(WindowTest, TimersTickUntilKilled) {
  auto w = Open();
  WindowId id = w->GetHWND();
  // A timer cannot be set on an unknown window.
  EXPECT_FALSE(SetTimer(9999, 7, 10));
  ASSERT_TRUE(SetTimer(id, 7, 10));
  w->quitAfterTicks = 3;
  auto start = std::chrono::steady_clock::now();
  MessageLoop();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(w->timerTicks, 3);
  // The lower bound of 25 ms leaves slack below the nominal 30 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(25));  // three periods of 10 ms
  EXPECT_TRUE(KillTimer(id, 7));
  // Killing the same timer a second time fails.
  EXPECT_FALSE(KillTimer(id, 7));
  // The 40 ms wait and pump after the kill show that no further ticks arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  PumpPendingMessages();
  EXPECT_EQ(w->timerTicks, 3);
}

TEST_F(WindowTest, CaptionAreaDragsExceptOverButtonsAndText) {
  auto w = Open();
  PumpPendingMessages();
  Rect r = w->GetWindowRect();
  struct Case {
    Point client;
    LResult expected;
  } cases[] = {
      {{50, 20}, HTCAPTION},                          // a label in the caption area
      {{99, 20}, HTCAPTION},  {{100, 20}, HTCLIENT},  // the text control starts here
      {{125, 20}, HTCLIENT},  {{175, 20}, HTCLIENT},  // the button
      {{280, 20}, HTCAPTION},                         // an empty control
      {{290, 39}, HTCAPTION},                         // last row of the caption area
      {{290, 40}, HTCLIENT},                          // first row below it
      {{150, 100}, HTCLIENT},                         // below the caption
  };
  for (const Case& c : cases) {
    // Each client point is offset by the window rect's origin before being sent. Rows 0-39 over
    // the label or the empty control give HTCAPTION; over the text control or the button they give
    // HTCLIENT. Row 40 is below the caption.
    LResult hit = w->SendMessage(WM_NCHITTEST, 0, MakeLParam(r.left + c.client.x, r.top + c.client.y));
    EXPECT_EQ(hit, c.expected) << c.client.x << "," << c.client.y;
  }
}

TEST_F(WindowTest, KeysReachTheFocusedEditBeforeTheWindowProcedure) {
  auto w = Open();
  w->swallowKeys = true;
  WindowId id = w->GetHWND();
  PumpPendingMessages();
  auto key = [&](uint32_t message, WParam vk, uint32_t state = 0) {
    Msg m;
    m.hwnd = id;
    m.message = message;
    m.wParam = vk;
    m.keyState = state;
    // TranslateMessage gets the key first. Only if it does not consume the key is it dispatched to
    // the window procedure, where swallowKeys eats it.
    if (!TranslateMessage(m)) DispatchMessage(m);
  };
  auto type = [&](std::u16string_view text) {
    for (char16_t c : text) key(WM_CHAR, c);
  };

  // Nothing focused: the window procedure swallows the keys.
  type(u"lost");
  EXPECT_TRUE(w->Edit(u"edit1")->GetText().empty());

  PostClick(id, Centre(w->Find(u"edit1")));
  PumpPendingMessages();
  ASSERT_TRUE(w->Find(u"edit1")->IsFocused());
  type(u"abc");
  key(WM_KEYDOWN, VK_LEFT);
  // Left has put the caret between "b" and "c". The pair is inserted there as two units, and the
  // single Backspace that follows removes both units. "X重" then gives "abX重c".
  type(u"\U0001F600");  // a surrogate pair arrives as two units
  key(WM_KEYDOWN, VK_BACK);
  type(u"X重");
  EXPECT_EQ(w->Edit(u"edit1")->GetText(), u"abX重c");

  // Composition text shows while the input method composes; the result comes as characters.
  Msg ime;
  ime.hwnd = id;
  ime.message = WM_IME_COMPOSITION;
  ime.text = u"zhong";
  // The composition message is consumed, but composing text is not committed into the edit's text.
  EXPECT_TRUE(TranslateMessage(ime));
  EXPECT_EQ(w->Edit(u"edit1")->GetText(), u"abX重c");

  // The whole text is selected and copied. After Tab, Ctrl+V pastes it into the password edit.
  key(WM_KEYDOWN, 'A', MK_CONTROL);
  key(WM_KEYDOWN, 'C', MK_CONTROL);
  key(WM_KEYDOWN, VK_TAB);  // Tab moves on to the password edit
  ASSERT_TRUE(w->Find(u"edit2")->IsFocused());
  key(WM_KEYDOWN, 'V', MK_CONTROL);
  EXPECT_EQ(w->Edit(u"edit2")->GetText(), u"abX重c");
  // The password edit gives nothing to the clipboard.
  key(WM_KEYDOWN, 'A', MK_CONTROL);
  // Cutting in the password edit removes nothing, and the clipboard keeps the earlier copy.
  key(WM_KEYDOWN, 'X', MK_CONTROL);
  EXPECT_EQ(w->Edit(u"edit2")->GetText(), u"abX重c");
  EXPECT_EQ(GetClipboardText(), u"abX重c");

  // A read-only edit takes the focus and the selection but no text.
  key(WM_KEYDOWN, VK_TAB);
  ASSERT_TRUE(w->Find(u"edit3")->IsFocused());
  // Typing, Backspace and paste all leave the read-only text unchanged.
  type(u"zz");
  key(WM_KEYDOWN, VK_BACK);
  key(WM_KEYDOWN, 'V', MK_CONTROL);
  EXPECT_EQ(w->Edit(u"edit3")->GetText(), u"fixed");
  // Shift+Home still extends the selection, covering the whole text from where the caret sits.
  key(WM_KEYDOWN, VK_HOME, MK_SHIFT);
  EXPECT_EQ(w->Edit(u"edit3")->GetSelText(), u"fixed");

  // Shift+Tab goes back; hiding what holds the focus, or a click elsewhere, takes it away.
  key(WM_KEYDOWN, VK_TAB, MK_SHIFT);
  EXPECT_TRUE(w->Find(u"edit2")->IsFocused());
  // Hiding an ancestor of the focused edit clears the paint manager's focus.
  w->Find(u"root")->SetVisible(false);
  EXPECT_EQ(w->PaintManager().GetFocus(), nullptr);
  w->Find(u"root")->SetVisible(true);
  w->Find(u"edit3")->SetFocus();
  key(WM_KEYDOWN, VK_TAB, MK_SHIFT);
  EXPECT_TRUE(w->Find(u"edit2")->IsFocused());
  // A click on a label drops the focus and leaves the window open.
  PostClick(id, Centre(w->Find(u"title")));
  PumpPendingMessages();
  EXPECT_EQ(w->PaintManager().GetFocus(), nullptr);
  EXPECT_TRUE(IsWindow(id));
}

// Tab and Shift+Tab walk the edits and the buttons in layout order; Space and Enter press the
// focused button, and the keys a button does not use reach the window procedure.
TEST_F(WindowTest, TabWalksEditsAndButtonsAndTheFocusedButtonTakesSpaceAndEnter) {
  auto w = Open();
  WindowId id = w->GetHWND();
  w->closeValue = 7;
  PumpPendingMessages();
  auto key = [&](WParam vk, uint32_t state = 0) {
    Msg m;
    m.hwnd = id;
    m.message = WM_KEYDOWN;
    m.wParam = vk;
    m.keyState = state;
    if (!TranslateMessage(m)) DispatchMessage(m);
  };
  auto focused = [&] {
    CControlUI* f = w->PaintManager().GetFocus();
    return f ? f->GetName() : std::u16string();
  };
  std::vector<std::u16string> order;
  // Starting with no focus, six Tabs visit btn_close first because it comes earlier in the layout,
  // then the three edits and btn_ok, and then wrap around. Labels, text and empty controls are
  // never stops.
  for (int i = 0; i < 6; ++i) {
    key(VK_TAB);
    order.push_back(focused());
  }
  EXPECT_EQ(order, (std::vector<std::u16string>{u"btn_close", u"edit1", u"edit2", u"edit3", u"btn_ok", u"btn_close"}));
  key(VK_TAB, MK_SHIFT);
  EXPECT_EQ(focused(), u"btn_ok");
  key(VK_TAB, MK_SHIFT);
  EXPECT_EQ(focused(), u"edit3");

  w->Find(u"btn_close")->SetFocus();
  w->keysSeen.clear();
  // Space clicks btn_close, which does not close the window. Escape and Q are not used by the
  // button and reach the window procedure.
  key(VK_SPACE);
  key(VK_ESCAPE);
  key('Q');
  ASSERT_EQ(w->rec.Of(u"click").size(), 1u);
  EXPECT_EQ(w->rec.Of(u"click")[0].sender, u"btn_close");
  EXPECT_EQ(w->keysSeen, (std::vector<WParam>{VK_ESCAPE, 'Q'}));
  EXPECT_TRUE(w->PaintManager().GetFocus() == w->Find(u"btn_close"));
  w->Find(u"btn_ok")->SetFocus();
  // Enter clicks btn_ok, whose Notify calls Close(7), so the window is gone after the pump.
  key(VK_RETURN);
  PumpPendingMessages();
  EXPECT_EQ(w->rec.Of(u"click").size(), 2u);
  EXPECT_FALSE(IsWindow(id)) << "Enter did not press the focused button";
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

TEST_F(WindowTest, APopupClosesOnAButtonPressedInAnotherWindowOnly) {
  int finals = 0;
  auto main = std::make_unique<TestWindow>(&finals);
  ASSERT_NE(main->Create(0, u"main", WS_VISIBLE, 0), 0u);
  auto* menu = new TestWindow(&finals);
  menu->deleteSelf = true;
  ASSERT_NE(menu->Create(main->GetHWND(), u"menu", WS_VISIBLE, 0), 0u);
  // The popup flag is set after creation.
  menu->SetPopup(true);
  const WindowId menuId = menu->GetHWND();
  // Pressing inside the popup keeps it, as does a plain move over the main window.
  PostClick(menuId, {10, 10});
  PostMessage(main->GetHWND(), WM_MOUSEMOVE, 0, MakeLParam(20, 20));
  PumpPendingMessages();
  ASSERT_TRUE(IsWindow(menuId));
  // A press in the main window closes it; the main window still gets the press (its edit the focus).
  PostClick(main->GetHWND(), Centre(main->Find(u"edit1")));
  PumpPendingMessages();
  PumpPendingMessages();
  EXPECT_FALSE(IsWindow(menuId));
  EXPECT_EQ(finals, 1);
  EXPECT_TRUE(IsWindow(main->GetHWND()));
  EXPECT_TRUE(main->Find(u"edit1")->IsFocused());
}

}  // namespace
}  // namespace ui
