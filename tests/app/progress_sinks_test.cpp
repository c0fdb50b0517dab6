/*
 * Tests the progress sinks against a FakeMainWindow that records what it shows as event strings. A
 * table of four disk-job sink kinds drives the shared tests. Each sink is made on the window,
 * added as its message filter, given progress and finished from another thread. The test then
 * checks the window's events, the RecordingWizard's single step, and that pumping the window
 * releases the sink. Other tests cover a window that is no longer alive, a sink with no wizard,
 * SetProgress where controls are missing, and the serial ids shared across sink classes.
 */
#include "app/progress_sinks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_main_window.h"

namespace {

// ---- disk-job sinks ----

struct DiskSinkKind {
  const char* name;
  std::function<DiskJobProgressSink*(ProgressHost*, BaseWizards*)> make;
  // PEWriteDisk and ImageOpsSetup show nothing on construction; the other two reset the bar to 0
  // and show kPreparing.
  Events display;  // what the window shows once the sink is made
};

std::vector<DiskSinkKind> DiskSinkKinds() {
  return {
      {"PEWriteDisk", [](ProgressHost* w, BaseWizards* o) { return new PEWriteDiskProgressHelper(w, o); }, {}},
      {"PEMaintenance",
       [](ProgressHost* w, BaseWizards* o) { return new PEMaintenanceProgressHelper(w, o); },
       {"value:0", kPreparing}},
      {"ImageOps",
       [](ProgressHost* w, BaseWizards* o) { return new ImageOpsProgressHelper(w, o); },
       {"value:0", kPreparing}},
      {"ImageOpsSetup", [](ProgressHost* w, BaseWizards* o) { return new ImageOpsSetupProgressHelper(w, o); }, {}},
  };
}

TEST(DiskJobSinks, FinishPostsThenTellsTheWizardOnTheJobThread) {
  for (const DiskSinkKind& kind : DiskSinkKinds()) {
    // Only 0 counts as success; every other code, negative or large, must reach the wizard as
    // "wizard:failed".
    for (int code : {0, -1, 153, 34969}) {
      SCOPED_TRACE(std::string(kind.name) + " code " + std::to_string(code));
      FakeMainWindow window;
      RecordingWizard wizard(&window);
      DiskJobProgressSink* sink = kind.make(&window, &wizard);
      EXPECT_EQ(window.TakeEvents(), kind.display);
      window.AddMessageFilter(sink);
      // Pumping and clearing here drops whatever registration produced, so the check below sees
      // only SetProgress and Finish.
      window.Pump();
      window.TakeEvents();

      sink->SetProgress(u"working", 40);
      // Finish is called from its own thread, as a disk job would call it; the join makes all of
      // its events visible before they are compared.
      std::thread job([sink, code] { sink->Finish(code); });
      job.join();
      EXPECT_EQ(window.TakeEvents(),
                (Events{"value:40", "text:working", Done(code, sink), code == 0 ? "wizard:ok" : "wizard:failed"}));
      std::vector<RecordingWizard::Step> steps = wizard.Steps();
      ASSERT_EQ(steps.size(), 1u);
      EXPECT_EQ(steps[0].key, nullptr);
      EXPECT_FALSE(steps[0].hasPath);
      // The window releases (deletes) the sink on its message.
      EXPECT_EQ(window.Pump(), 1);
      EXPECT_EQ(window.FilterCount(), 0u);
      EXPECT_EQ(window.StrayDone(), 0);
    }
  }
}

TEST(DiskJobSinks, WindowGoneOrNoOwner) {
  for (const DiskSinkKind& kind : DiskSinkKinds()) {
    SCOPED_TRACE(kind.name);
    {
      // The program is closing: neither a post nor a call of the wizard.
      FakeMainWindow window;
      RecordingWizard wizard;
      DiskJobProgressSink* sink = kind.make(&window, &wizard);
      window.TakeEvents();
      // With the window gone the sink posts nothing and calls no wizard, so no message arrives to
      // release it and the test releases it by hand.
      window.SetAlive(false);
      sink->Finish(0);
      EXPECT_EQ(window.TakeEvents(), Events{});
      EXPECT_TRUE(wizard.Steps().empty());
      sink->Release();
    }
    {
      FakeMainWindow window;
      // Without a wizard the done message is still posted, and pumping it releases the sink.
      DiskJobProgressSink* sink = kind.make(&window, nullptr);
      window.AddMessageFilter(sink);
      window.Pump();
      window.TakeEvents();
      sink->Finish(-1);
      EXPECT_EQ(window.TakeEvents(), Events{Done(-1, sink)});
      EXPECT_EQ(window.Pump(), 1);
    }
  }
}

TEST(ProgressSinks, SetProgressShowsOnTheControlsThatExist) {
  struct Case {
    const char* name;
    std::set<std::u16string> controls;
    const char16_t* text;
    Events shown;
  } cases[] = {
      {"both controls", {u"notification", u"progress"}, u"copying", {"value:-5", "text:copying"}},
      {"null text moves the bar only", {u"notification", u"progress"}, nullptr, {"value:-5"}},
      {"no bar", {u"notification"}, u"copying", {"text:copying"}},
      {"no label", {u"progress"}, u"copying", {"value:-5"}},
      {"neither", {}, u"copying", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMainWindow window(c.controls);
    auto* sink = new ImageOpsSetupProgressHelper(&window, nullptr);
    // Nothing clamps -5, as the expected "value:-5" shows.
    sink->SetProgress(c.text, -5);  // not clamped
    EXPECT_EQ(window.TakeEvents(), c.shown);
    EXPECT_EQ(Utf8Of(sink->GetText(108)), "下载失败");
    sink->Release();
  }
}

TEST(ProgressSinks, SerialIdsAreConsecutiveWhateverTheClass) {
  FakeMainWindow window;
  HeldRequests engine;
  auto* a = new PEWriteDiskProgressHelper(&window, nullptr);
  auto* b = new Aria2RPCProgressHelper(&window, nullptr, &engine);
  auto* c = new ImageOpsProgressHelper(&window, nullptr);
  auto* d = new PEMaintenanceProgressHelper(&window, nullptr);
  // Ids come from one counter across classes: if a gets n, then b, c and d get n+1 to n+3, and the
  // next id is n+4.
  EXPECT_GT(a->GetId(), 0);
  EXPECT_EQ(b->GetId(), a->GetId() + 1);
  EXPECT_EQ(c->GetId(), a->GetId() + 2);
  EXPECT_EQ(d->GetId(), a->GetId() + 3);
  EXPECT_EQ(NextProgressSinkId(), a->GetId() + 4);
  for (MessageNotify* sink : std::vector<MessageNotify*>{a, b, c, d}) sink->Release();
}

}  // namespace
