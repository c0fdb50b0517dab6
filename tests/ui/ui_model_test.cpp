// Control behaviour without a window: notifications and their order, option groups,
// combo and list models, removal of controls from inside a notification.
#include <gtest/gtest.h>

#include "base/wide_string.h"
#include "ui/ui_test_helpers.h"

namespace ui {
namespace {

constexpr const char* kLayout = R"(<Window size="400,400">
  <VerticalLayout name="root">
    <HorizontalLayout height="30">
      <Button name="btn_go" text="Go" width="80"/>
      <Option name="opt_a" group="mode" selected="true" width="80"/>
      <Option name="opt_b" group="mode" width="80"/>
      <Option name="opt_free" width="80"/>
      <CheckBox name="chk" tag="4" width="80"/>
    </HorizontalLayout>
    <HorizontalLayout height="30">
      <CheckBox name="radio_1" group="os" width="80"/>
      <CheckBox name="radio_2" group="os" width="80"/>
      <Button name="btn_off" enabled="false" width="80"/>
      <Combo name="combo" width="160">
        <ListLabelElement text="MBR" tag="0"/>
        <ListLabelElement text="GPT" tag="1" selected="true"/>
        <ListLabelElement text="Other" tag="9"/>
      </Combo>
    </HorizontalLayout>
    <List name="lst" height="100" itemhotbkcolor="#FF00FF00" itemselectedbkcolor="#FF0000FF"/>
    <Control/>
  </VerticalLayout>
</Window>)";

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CDialogBuilder builder;
    CControlUI* root = builder.CreateFromXml(kLayout, nullptr, &pm_);
    ASSERT_NE(root, nullptr);
    pm_.AttachDialog(root);
    pm_.AddNotifier(&rec_);
    pm_.UpdateLayout();
  }
  COptionUI* Option(std::u16string_view name) {
    CControlUI* c = pm_.FindControl(name);
    return c ? static_cast<COptionUI*>(c->GetInterface(u"Option")) : nullptr;
  }
  CComboUI* Combo() { return static_cast<CComboUI*>(pm_.FindControl(u"combo")->GetInterface(u"Combo")); }
  CListUI* List() { return static_cast<CListUI*>(pm_.FindControl(u"lst")->GetInterface(u"List")); }
  // A list row as the program builds them: a row with a grouped check box and a label.
  CControlUI* AddRow(std::u16string_view text, std::u16string_view group) {
    CDialogBuilder b;
    std::string xml = "<ListContainerElement height=\"22\"><CheckBox name=\"el_name\" width=\"120\" group=\"" +
                      ToUtf8(group) + "\"/><Label name=\"el_size\" mouse=\"false\"/></ListContainerElement>";
    CControlUI* row = b.CreateFromXml(xml, nullptr, &pm_);
    pm_.FindSubControlByName(row, u"el_name")->SetText(text);
    List()->Add(row);
    pm_.UpdateLayout();
    return row;
  }

  CPaintManagerUI pm_;
  uitest::NotifyRecorder rec_;
};

TEST_F(ModelTest, WindowInitComesOnceAfterTheFirstLayout) {
  ASSERT_EQ(rec_.Of(u"windowinit").size(), 1u);
  EXPECT_EQ(rec_.Of(u"windowinit")[0].sender, u"root");
  pm_.NeedUpdate();
  pm_.UpdateLayout();
  pm_.Paint();
  EXPECT_EQ(rec_.Of(u"windowinit").size(), 1u);
}

TEST_F(ModelTest, ClickIsSentBeforeTheToggle) {
  struct Case {
    const char16_t* name;
    bool before;  // state seen by the click handler
    bool after;
  } cases[] = {
      {u"opt_b", false, true},     // grouped option: selected by the click
      {u"opt_b", true, true},      // clicking the selected one keeps it
      {u"opt_free", false, true},  // no group: a toggle
      {u"opt_free", true, false}, {u"chk", false, true},
      {u"chk", true, false},      {u"radio_1", false, true},  // grouped check box acts as a radio button
      {u"radio_1", true, true},
  };
  for (const Case& c : cases) {
    rec_.events.clear();
    COptionUI* o = Option(c.name);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->IsSelected(), c.before) << ToUtf8(c.name);
    uitest::ClickControl(pm_, o);
    auto clicks = rec_.Of(u"click");
    ASSERT_EQ(clicks.size(), 1u) << ToUtf8(c.name);
    EXPECT_EQ(clicks[0].sender, c.name);
    EXPECT_EQ(clicks[0].senderSelected, c.before) << ToUtf8(c.name);
    EXPECT_EQ(o->IsSelected(), c.after) << ToUtf8(c.name);
    ASSERT_FALSE(rec_.events.empty());
    EXPECT_EQ(rec_.events[0].type, u"click");  // before any "selectchanged"
  }
}

TEST_F(ModelTest, ButtonsClickOnlyWhenReleasedOverThemAndEnabled) {
  CControlUI* go = pm_.FindControl(u"btn_go");
  uitest::ClickControl(pm_, go);
  ASSERT_EQ(rec_.Of(u"click").size(), 1u);
  EXPECT_EQ(rec_.Of(u"click")[0].sender, u"btn_go");

  rec_.events.clear();
  LResult r;
  pm_.MessageHandler(WM_LBUTTONDOWN, 0, MakeLParam(10, 10), r);
  pm_.MessageHandler(WM_MOUSEMOVE, 0, MakeLParam(300, 200), r);
  pm_.MessageHandler(WM_LBUTTONUP, 0, MakeLParam(300, 200), r);
  EXPECT_TRUE(rec_.Of(u"click").empty());  // pressed on it, released elsewhere

  uitest::ClickControl(pm_, pm_.FindControl(u"btn_off"));
  EXPECT_TRUE(rec_.Of(u"click").empty());
  go->SetVisible(false);
  pm_.UpdateLayout();
  EXPECT_FALSE(static_cast<CButtonUI*>(go->GetInterface(u"Button"))->Activate());
  EXPECT_TRUE(rec_.Of(u"click").empty());
}

TEST_F(ModelTest, GroupsHoldOneSelectionAcrossListsAndControls) {
  CControlUI* row1 = AddRow(u"a.wim", u"os");
  CControlUI* row2 = AddRow(u"b.gho", u"os");
  auto* r1 = static_cast<COptionUI*>(pm_.FindSubControlByName(row1, u"el_name")->GetInterface(u"Option"));
  auto* r2 = static_cast<COptionUI*>(pm_.FindSubControlByName(row2, u"el_name")->GetInterface(u"Option"));
  ASSERT_NE(pm_.GetOptionGroup(u"os"), nullptr);
  EXPECT_EQ(pm_.GetOptionGroup(u"os")->size(), 4u);

  Option(u"radio_2")->Selected(true);
  r1->Selected(true);
  EXPECT_FALSE(Option(u"radio_2")->IsSelected());
  uitest::ClickControl(pm_, r2);
  EXPECT_FALSE(r1->IsSelected());
  EXPECT_TRUE(r2->IsSelected());
  Option(u"radio_1")->Selected(true);
  EXPECT_FALSE(r2->IsSelected());

  // Rows that leave the list leave the group.
  List()->RemoveAll();
  EXPECT_EQ(pm_.GetOptionGroup(u"os")->size(), 2u);
  // The layout's own group kept its single selection.
  EXPECT_TRUE(Option(u"opt_a")->IsSelected());
  EXPECT_FALSE(Option(u"opt_b")->IsSelected());
}

TEST_F(ModelTest, ComboItemsCarryTextTagAndTheSelectedFlag) {
  CComboUI* combo = Combo();
  ASSERT_EQ(combo->GetCount(), 3);
  EXPECT_EQ(combo->GetCurSel(), 1);
  EXPECT_EQ(combo->GetText(), u"GPT");
  EXPECT_EQ(combo->GetItemAt(2)->GetTag(), 9u);
  EXPECT_TRUE(rec_.Of(u"itemselect").empty());  // the layout's choice sends nothing

  struct Step {
    int select;
    bool ok;
    int curSel;
    size_t notifications;
  } steps[] = {
      {2, true, 2, 1},    // a change notifies
      {2, true, 2, 1},    // the same index again does not
      {-1, true, -1, 2},  // none selected: notified with -1
      {3, false, -1, 2},  // out of range
      {0, true, 0, 3},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(combo->SelectItem(s.select), s.ok) << s.select;
    EXPECT_EQ(combo->GetCurSel(), s.curSel) << s.select;
    EXPECT_EQ(rec_.Of(u"itemselect").size(), s.notifications) << s.select;
  }
  auto sel = rec_.Of(u"itemselect");
  EXPECT_EQ(static_cast<int>(sel[0].wParam), 2);
  EXPECT_EQ(sel[0].lParam, 1);
  EXPECT_EQ(static_cast<int>(sel[1].wParam), -1);
  EXPECT_EQ(sel[1].lParam, 2);

  // Items added by the program, removing the selected one, removing all.
  auto* item = new CListLabelElementUI;
  item->SetText(u"C:");
  item->SetTag(0x1234);
  combo->AddAt(item, 0);
  EXPECT_EQ(combo->GetCurSel(), 1);  // still "MBR", now one further down
  EXPECT_EQ(combo->GetText(), u"MBR");
  combo->RemoveAt(1);
  EXPECT_EQ(combo->GetCurSel(), -1);
  EXPECT_TRUE(combo->GetText().empty());
  combo->RemoveAll();
  EXPECT_EQ(combo->GetCount(), 0);
  EXPECT_FALSE(combo->SelectItem(0));
}

TEST_F(ModelTest, ComboDropDownSelectsByClick) {
  CComboUI* combo = Combo();
  uitest::ClickControl(pm_, combo);
  ASSERT_TRUE(combo->IsDropped());
  ASSERT_NE(pm_.GetOverlay(), nullptr);
  Rect drop = pm_.GetOverlay()->GetPos();
  EXPECT_EQ(drop.top, combo->GetPos().bottom);
  // The third row of the drop-down.
  int h = combo->GetDropItemHeight();
  uitest::Click(pm_, drop.left + 10, drop.top + 1 + 2 * h + h / 2);
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_EQ(combo->GetCurSel(), 2);
  auto sel = rec_.Of(u"itemselect");
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].sender, u"combo");
  EXPECT_EQ(sel[0].wParam, 2u);

  // A press elsewhere only closes the drop-down.
  uitest::ClickControl(pm_, combo);
  ASSERT_TRUE(combo->IsDropped());
  rec_.events.clear();
  uitest::ClickControl(pm_, pm_.FindControl(u"btn_go"));
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_TRUE(rec_.Of(u"click").empty());
}

// A list longer than its drop-down: the drop shows a scroll bar, opens with the choice in view, and
// the wheel, the bar and the keys move it; the keys choose also while it is closed.
TEST_F(ModelTest, LongComboDropScrollsByWheelBarAndKeysAndKeepsTheChoiceInView) {
  CComboUI* combo = Combo();
  combo->RemoveAll();
  for (int i = 0; i < 24; ++i) {
    auto* item = new CListLabelElementUI;
    item->SetText(u"D:\\images\\" + FromUtf8(std::to_string(i)) + u".wim");
    combo->Add(item);
  }
  combo->SelectItem(20, false, false);
  auto key = [&](uint32_t vk) {
    Msg m;
    m.message = WM_KEYDOWN;
    m.wParam = vk;
    return pm_.PreMessageHandler(m);
  };
  auto wheel = [&](int notches) {
    LResult res;
    Rect d = pm_.GetOverlay()->GetPos();
    pm_.MessageHandler(WM_MOUSEWHEEL, static_cast<WParam>(static_cast<intptr_t>(notches)),
                       MakeLParam(d.left + 5, d.top + 5), res);
  };

  uitest::ClickControl(pm_, combo);
  ASSERT_TRUE(combo->IsDropped());
  EXPECT_TRUE(combo->DropShowsScrollBar());
  int first = combo->GetDropFirstShown();
  EXPECT_TRUE(first <= 20 && 20 < first + 8) << first;
  wheel(3);
  EXPECT_EQ(combo->GetDropFirstShown(), first - 3);
  wheel(-100);
  EXPECT_EQ(combo->GetDropFirstShown(), 16);  // the last eight
  // A press on the bar above its thumb pages up and leaves the list open.
  Rect d = pm_.GetOverlay()->GetPos();
  uitest::Click(pm_, d.right - 4, d.top + 4);
  EXPECT_TRUE(combo->IsDropped());
  EXPECT_EQ(combo->GetDropFirstShown(), 8);
  // The keys move the highlight and the view; Enter takes it.
  EXPECT_TRUE(key(VK_HOME));
  EXPECT_EQ(combo->GetDropFirstShown(), 0);
  EXPECT_TRUE(key(VK_END));
  EXPECT_EQ(combo->GetDropFirstShown(), 16);
  EXPECT_TRUE(key(VK_UP));
  rec_.events.clear();
  EXPECT_TRUE(key(VK_RETURN));
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_EQ(combo->GetCurSel(), 22);
  ASSERT_EQ(rec_.Of(u"itemselect").size(), 1u);

  // Closed, it keeps the focus: the arrows choose, Space drops it, Escape closes it; keys it does not
  // use go on to the window.
  ASSERT_TRUE(combo->IsFocused());
  EXPECT_TRUE(key(VK_DOWN));
  EXPECT_EQ(combo->GetCurSel(), 23);
  EXPECT_TRUE(key(VK_DOWN));
  EXPECT_EQ(combo->GetCurSel(), 23);
  EXPECT_TRUE(key(VK_PRIOR));
  EXPECT_EQ(combo->GetCurSel(), 15);
  EXPECT_FALSE(key(VK_RETURN));
  EXPECT_FALSE(key('A'));
  EXPECT_TRUE(key(VK_SPACE));
  EXPECT_TRUE(combo->IsDropped());
  int shown = combo->GetDropFirstShown();
  EXPECT_TRUE(shown <= 15 && 15 < shown + 8) << shown;
  EXPECT_TRUE(key(VK_ESCAPE));
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_EQ(combo->GetCurSel(), 15);

  // A short list needs no bar.
  while (combo->GetCount() > 3) combo->RemoveAt(combo->GetCount() - 1);
  uitest::ClickControl(pm_, combo);
  EXPECT_FALSE(combo->DropShowsScrollBar());
}

TEST_F(ModelTest, ListRowsSelectOnClickAndScroll) {
  CListUI* lst = List();
  std::vector<CControlUI*> rows;
  for (int i = 0; i < 8; ++i) rows.push_back(AddRow(u"row " + FromUtf8(std::to_string(i)), u"other"));
  EXPECT_EQ(lst->GetCount(), 8);
  EXPECT_TRUE(lst->IsScrollBarShown());  // 8 rows of 22 in 100 pixels
  EXPECT_EQ(lst->GetScrollRange(), 8 * 22 - 100);

  // A click on the row's label (which does not take the mouse) selects the row.
  Rect r0 = rows[0]->GetPos();
  uitest::Click(pm_, r0.right - 20, r0.top + 5);
  EXPECT_EQ(lst->GetCurSel(), 0);
  ASSERT_EQ(rec_.Of(u"itemselect").size(), 1u);
  EXPECT_EQ(rec_.Of(u"itemselect")[0].sender, u"lst");
  EXPECT_TRUE(AsListItem(rows[0])->IsSelected());

  // Selecting a row out of view scrolls it in.
  EXPECT_TRUE(lst->SelectItem(7));
  EXPECT_EQ(lst->GetScrollPos(), lst->GetScrollRange());
  EXPECT_FALSE(AsListItem(rows[0])->IsSelected());
  EXPECT_LE(rows[7]->GetPos().bottom, lst->GetPos().bottom);

  // The wheel scrolls back up.
  LResult res;
  Rect lr = lst->GetPos();
  pm_.MessageHandler(WM_MOUSEMOVE, 0, MakeLParam(lr.left + 5, lr.top + 5), res);
  pm_.MessageHandler(WM_MOUSEWHEEL, static_cast<WParam>(static_cast<intptr_t>(3)), MakeLParam(lr.left + 5, lr.top + 5),
                     res);
  EXPECT_EQ(lst->GetScrollPos(), 0);

  lst->SetItemHotBkColor(0x00FFFFFF);
  lst->SetItemSelectedBkColor(0x00FFFFFF);
  EXPECT_EQ(lst->GetListInfo()->hotBkColor, 0x00FFFFFFu);
  EXPECT_EQ(lst->GetListInfo()->selectedBkColor, 0x00FFFFFFu);
}

TEST_F(ModelTest, ControlsRemovedInsideANotificationStayValidUntilItEnds) {
  CControlUI* row = AddRow(u"x", u"g");
  CControlUI* box = pm_.FindSubControlByName(row, u"el_name");
  bool checkedAfterRemoval = false;
  rec_.onNotify = [&](TNotifyUI& msg) {
    if (msg.sType == u"click" && msg.pSender == box) {
      List()->RemoveAll();
      // The sender is still a live object here (the sanitiser build checks it).
      checkedAfterRemoval = msg.pSender->GetName() == u"el_name";
    }
  };
  uitest::ClickControl(pm_, box);
  EXPECT_TRUE(checkedAfterRemoval);
  EXPECT_EQ(List()->GetCount(), 0);
  EXPECT_EQ(pm_.GetOptionGroup(u"g"), nullptr);
  EXPECT_EQ(pm_.GetHover(), nullptr);
}

TEST_F(ModelTest, NotifiersAreCalledInOrderAndMayLeave) {
  uitest::NotifyRecorder second;
  pm_.AddNotifier(&second);
  EXPECT_FALSE(pm_.AddNotifier(&second));
  std::vector<int> order;
  rec_.onNotify = [&](TNotifyUI&) {
    order.push_back(1);
    pm_.RemoveNotifier(&second);  // the second one is not called any more
  };
  second.onNotify = [&](TNotifyUI&) { order.push_back(2); };
  pm_.SendNotify(pm_.FindControl(u"btn_go"), u"custom", 5, 6);
  EXPECT_EQ(order, std::vector<int>{1});
  ASSERT_EQ(rec_.Of(u"custom").size(), 1u);
  EXPECT_EQ(rec_.Of(u"custom")[0].wParam, 5u);
  EXPECT_EQ(rec_.Of(u"custom")[0].lParam, 6);
}

TEST(Model, ReadOnlyTextWrapsAndScrollsEvenWhenDisabled) {
  CPaintManagerUI pm;
  CDialogBuilder b;
  CControlUI* root = b.CreateFromXml(
      "<Window size=\"200,100\"><VerticalLayout><RichEdit name=\"log\" readonly=\"true\"/></VerticalLayout></Window>",
      nullptr, &pm);
  ASSERT_NE(root, nullptr);
  pm.AttachDialog(root);
  auto* log = static_cast<CRichEditUI*>(pm.FindControl(u"log")->GetInterface(u"RichEdit"));
  ASSERT_NE(log, nullptr);
  std::u16string text;
  for (int i = 0; i < 30; ++i) text += u"第" + FromUtf8(std::to_string(i)) + u"行 changes of this version\n";
  log->SetText(text);
  log->SetEnabled(false);
  pm.UpdateLayout();
  EXPECT_TRUE(log->IsReadOnly());
  EXPECT_GE(log->GetLineCount(), 30);
  ASSERT_TRUE(log->IsScrollBarShown());
  LResult r;
  pm.MessageHandler(WM_MOUSEWHEEL, static_cast<WParam>(static_cast<intptr_t>(-2)), MakeLParam(50, 50), r);
  EXPECT_GT(log->GetScrollPos(), 0);
  pm.MessageHandler(WM_MOUSEWHEEL, static_cast<WParam>(static_cast<intptr_t>(-1000)), MakeLParam(50, 50), r);
  EXPECT_EQ(log->GetScrollPos(), log->GetScrollRange());
  log->SetText(u"short");
  pm.UpdateLayout();
  EXPECT_EQ(log->GetScrollPos(), 0);
  EXPECT_FALSE(log->IsScrollBarShown());
}

TEST_F(ModelTest, TextsComeAsWideStringsPointersOrViewsAndNullIsEmpty) {
  CControlUI* go = pm_.FindControl(u"btn_go");
  WideString caption(u"安装");
  caption += u" - V8.61";
  go->SetText(caption);
  EXPECT_EQ(go->GetText(), u"安装 - V8.61");
  const char16_t* missing = nullptr;  // a text id the language file lacks
  go->SetText(missing);
  EXPECT_TRUE(go->GetText().empty());
  go->SetText(std::u16string(u"x"));
  EXPECT_EQ(go->GetText(), u"x");
  go->SetAttribute(u"text", WideString(u"y"));
  EXPECT_EQ(go->GetText(), u"y");
  EXPECT_EQ(pm_.FindControl(WideString(u"btn_go")), go);
  EXPECT_EQ(pm_.FindControl(missing), nullptr);
}

}  // namespace
}  // namespace ui
