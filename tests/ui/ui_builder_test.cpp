// Layouts into control trees: element names, attributes, window values, custom
// controls through the builder callback, look-up by name and point, geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ui/ui_test_helpers.h"

namespace ui {
namespace {

// A program-side control as the builder callback makes it: an edit with a hint picture.
class TestPasswordEdit : public CEditUI {
 public:
  // Password mode is set in the constructor, while the layout element gives no password attribute,
  // so IsPasswordMode on "custom" shows the builder's attribute pass kept it.
  TestPasswordEdit() { SetPasswordMode(true); }
  std::u16string_view GetClass() const override { return u"CPasswordEditUI"; }
  // Answers its own interface name and passes every other name to CEditUI, so asking "custom" for
  // "PasswordEditUI" yields this object and the Edit names still work.
  void* GetInterface(std::u16string_view name) override {
    if (name == u"PasswordEditUI") return this;
    return CEditUI::GetInterface(name);
  }
  // The base sees every attribute first, so height="30" still becomes the fixed height, and
  // hintimage is then kept word for word.
  void SetAttribute(TextArg name, TextArg value) override {
    CEditUI::SetAttribute(name, value);
    if (name == u"hintimage") hint = value;
  }
  std::u16string hint;
};

// Records each element name it is asked about and makes a control only for PasswordEdit. Returning
// null, as for Unknown, makes the builder skip that element and its children.
class Callback : public IDialogBuilderCallback {
 public:
  CControlUI* CreateControl(std::u16string_view name) override {
    asked.emplace_back(name);
    if (name == u"PasswordEdit") return new TestPasswordEdit;
    return nullptr;
  }
  std::vector<std::u16string> asked;
};

// The caption row is 400 wide. Title takes 200 and btn_close 40, so the plain Control and btn_min
// (width 0) share the remaining 160 at 80 each, which puts btn_close at x 280. Page1 spans y 40 to
// 300, and its inset of 10 leaves 50 to 290. Custom takes the last 30 (260 to 290), the hidden dup
// and the floater take no room, and the edit gets 50 to 260.
constexpr const char* kMainLayout = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="400,300" mininfo="320,240" caption="0,0,0,40">
  <Font id="0" size="14" bold="true"/>
  <Default name="Button" textcolor="#FF112233"/>
  <VerticalLayout name="root" bkcolor="#FFFFFFFF">
    <HorizontalLayout name="caption" height="40">
      <Label name="title" text="标题" width="200"/>
      <Control/>
      <Button name="btn_close" text="X" width="40" tag="7" textcolor="#FF445566"/>
      <Button name="btn_min" text="_" width="0"/>
    </HorizontalLayout>
    <TabLayout name="tab_panel" selectedid="1">
      <VerticalLayout name="page0"><Button name="dup" text="first"/></VerticalLayout>
      <VerticalLayout name="page1" inset="10,10,10,10">
        <Edit name="edit_password" password="true" readonly="true" textpadding="32,0,0,0" text="secret"/>
        <PasswordEdit name="custom" hintimage="file='hint.png' dest='5,4,24,20'" height="30"/>
        <Unknown name="skipped"><Button name="inside_unknown"/></Unknown>
        <Button name="dup" text="second" visible="false" enabled="false"/>
        <Control name="floater" float="true" pos="5,6,25,36"/>
      </VerticalLayout>
    </TabLayout>
  </VerticalLayout>
</Window>)";

class BuilderTest : public ::testing::Test {
 protected:
  // AttachDialog comes before UpdateLayout so that the controls have positions for the geometry
  // and point tests.
  void SetUp() override {
    skin_.Write("zh-CN/main.xml", kMainLayout);
    root_ = builder_.Create(u"zh-CN/main.xml", &callback_, &pm_);
    ASSERT_NE(root_, nullptr);
    pm_.AttachDialog(root_);
    pm_.UpdateLayout();
  }
  // Null when the name is unknown or the control does not answer the interface name. The
  // static_cast relies on GetInterface returning a pointer to T for that name.
  template <class T>
  T* Find(std::u16string_view name, std::u16string_view iface) {
    CControlUI* c = pm_.FindControl(name);
    return c ? static_cast<T*>(c->GetInterface(iface)) : nullptr;
  }

  uitest::TempSkin skin_;
  CPaintManagerUI pm_;
  Callback callback_;
  CDialogBuilder builder_;
  CControlUI* root_ = nullptr;
};

TEST_F(BuilderTest, ElementsBecomeKitControlsAndWindowValuesGoToTheManager) {
  struct Case {
    const char16_t* name;
    const char16_t* cls;
  } cases[] = {
      {u"root", u"VerticalLayout"},    {u"caption", u"HorizontalLayout"}, {u"title", u"Label"},
      {u"btn_close", u"Button"},       {u"tab_panel", u"TabLayout"},      {u"edit_password", u"Edit"},
      {u"custom", u"CPasswordEditUI"}, {u"floater", u"Control"},
  };
  // Each name is streamed as UTF-8 into the failure message, so a failing case shows which control
  // it was.
  for (const Case& c : cases) {
    CControlUI* control = pm_.FindControl(c.name);
    ASSERT_NE(control, nullptr) << ToUtf8(c.name);
    EXPECT_EQ(control->GetClass(), c.cls) << ToUtf8(c.name);
  }
  EXPECT_EQ(pm_.GetInitSize().cx, 400);
  EXPECT_EQ(pm_.GetInitSize().cy, 300);
  EXPECT_EQ(pm_.GetMinInfo().cx, 320);
  EXPECT_EQ(pm_.GetCaptionRect(), (Rect{0, 0, 0, 40}));
  EXPECT_EQ(pm_.GetFont(0).size, 14);
  EXPECT_TRUE(pm_.GetFont(0).bold);
  EXPECT_EQ(pm_.GetFont(5).size, FontSpec{}.size);  // unknown ids fall back to the default font
}

TEST_F(BuilderTest, UnknownElementsGoToTheCallbackAndItsControlGetsTheAttributes) {
  // Only the two elements the kit does not know reach the callback, in document order. Button
  // inside Unknown is never asked about because the whole subtree is skipped.
  EXPECT_EQ(callback_.asked, (std::vector<std::u16string>{u"PasswordEdit", u"Unknown"}));
  auto* custom = Find<TestPasswordEdit>(u"custom", u"PasswordEditUI");
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->hint, u"file='hint.png' dest='5,4,24,20'");
  EXPECT_TRUE(custom->IsPasswordMode());
  EXPECT_EQ(custom->GetFixedHeight(), 30);
  // An element nobody makes is skipped with everything inside it.
  EXPECT_EQ(pm_.FindControl(u"skipped"), nullptr);
  EXPECT_EQ(pm_.FindControl(u"inside_unknown"), nullptr);
}

TEST_F(BuilderTest, AttributesReachTheControls) {
  auto* edit = Find<CEditUI>(u"edit_password", u"Edit");
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->IsPasswordMode());
  EXPECT_TRUE(edit->IsReadOnly());
  EXPECT_EQ(edit->GetTextPadding(), (Rect{32, 0, 0, 0}));
  EXPECT_EQ(edit->GetText(), u"secret");

  auto* close = Find<CButtonUI>(u"btn_close", u"Button");
  ASSERT_NE(close, nullptr);
  // The tag attribute "7" is read as an unsigned number.
  EXPECT_EQ(close->GetTag(), 7u);
  EXPECT_EQ(close->GetTextColor(), 0xFF445566u);  // its own value wins over the default
  auto* min = Find<CButtonUI>(u"btn_min", u"Button");
  ASSERT_NE(min, nullptr);
  EXPECT_EQ(min->GetTextColor(), 0xFF112233u);  // the layout's default for buttons

  auto* title = Find<CLabelUI>(u"title", u"Label");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->GetText(), u"标题");
}

// Page0's "dup" comes first in document order, so the manager-wide look-up returns it even though
// its tab page is hidden. Searching within page1 reaches the second one.
TEST_F(BuilderTest, NameLookUpFindsTheFirstOfDuplicatesAndSubtreesSearchTheirOwn) {
  CControlUI* first = pm_.FindControl(u"dup");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetText(), u"first");
  CControlUI* page1 = pm_.FindControl(u"page1");
  CControlUI* second = pm_.FindSubControlByName(page1, u"dup");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetText(), u"second");
  EXPECT_FALSE(second->IsVisible());
  EXPECT_FALSE(second->IsEnabled());
  EXPECT_EQ(pm_.FindControl(u"DUP"), nullptr);  // names are looked up as written
  EXPECT_EQ(pm_.FindControl(u"nothing"), nullptr);
}

// selectedid="1" chooses page1 at build time. With only two pages, index 2 is refused and the
// selection stays at 0.
TEST_F(BuilderTest, TabLayoutShowsTheSelectedPage) {
  auto* tab = Find<CTabLayoutUI>(u"tab_panel", u"TabLayout");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->GetCurSel(), 1);
  EXPECT_FALSE(pm_.FindControl(u"page0")->IsVisible());
  EXPECT_TRUE(pm_.FindControl(u"page1")->IsVisible());
  EXPECT_TRUE(tab->SelectItem(0));
  EXPECT_TRUE(pm_.FindControl(u"page0")->IsVisible());
  EXPECT_FALSE(pm_.FindControl(u"page1")->IsVisible());
  EXPECT_FALSE(tab->SelectItem(2));
  EXPECT_EQ(tab->GetCurSel(), 0);
}

// The positions follow the arithmetic given above the layout. The floater's pos is offset from
// page1's origin (0, 40), so 5,6,25,36 lands at 5,46,25,76.
TEST_F(BuilderTest, LayoutPlacesControls) {
  struct Case {
    const char16_t* name;
    Rect pos;
  } cases[] = {
      {u"root", {0, 0, 400, 300}},
      {u"caption", {0, 0, 400, 40}},
      {u"title", {0, 0, 200, 40}},
      {u"btn_close", {200 + 80, 0, 200 + 80 + 40, 40}},  // the plain control and btn_min share 160
      {u"tab_panel", {0, 40, 400, 300}},
      {u"page1", {0, 40, 400, 300}},
      {u"edit_password", {10, 50, 390, 260}},
      {u"custom", {10, 260, 390, 290}},
      {u"floater", {5, 46, 25, 76}},
  };
  for (const Case& c : cases) {
    CControlUI* control = pm_.FindControl(c.name);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->GetPos(), c.pos) << ToUtf8(c.name);
  }
}

// (15, 52) lies inside both the edit and the floater, and the float wins. (395, 100) falls in
// page1's right inset beyond the edit's 390, and (5, 295) falls below custom's bottom at 290, so
// both return the page. (500, 500) is outside the 400 by 300 window.
TEST_F(BuilderTest, PointLookUpFindsTheInnermostUpperControl) {
  struct Case {
    Point pt;
    const char16_t* name;
  } cases[] = {
      {{300, 20}, u"btn_close"},      {{10, 10}, u"title"},
      {{15, 52}, u"floater"},                                  // floats lie over the edit below them
      {{100, 100}, u"edit_password"}, {{395, 100}, u"page1"},  // the page's inset
      {{5, 295}, u"page1"},
  };
  for (const Case& c : cases) {
    CControlUI* found = pm_.FindControl(c.pt);
    ASSERT_NE(found, nullptr) << c.pt.x << "," << c.pt.y;
    EXPECT_EQ(found->GetName(), c.name) << c.pt.x << "," << c.pt.y;
  }
  EXPECT_EQ(pm_.FindControl(Point{500, 500}), nullptr);
}

// The rows builder parses el.xml on its first named Create and keeps the result. Deleting the file
// afterwards shows that later calls, with or without the name, build from the kept parse. Each
// call still makes a separate tree: a text set in row1 does not show in row0, and row0 and row2
// hold different el_name controls.
TEST(Builder, RowLayoutIsParsedOnceAndBuiltManyTimes) {
  uitest::TempSkin skin;
  skin.Write("zh-CN/el.xml",
             "<ListContainerElement height=\"22\"><CheckBox name=\"el_name\" width=\"200\"/>"
             "<Label name=\"el_size\" width=\"100\"/></ListContainerElement>");
  CPaintManagerUI pm;
  CDialogBuilder list;
  CControlUI* root = list.CreateFromXml("<Window size=\"300,200\"><List name=\"lst\"/></Window>", nullptr, &pm);
  pm.AttachDialog(root);
  auto* lst = static_cast<CListUI*>(root->GetInterface(u"List"));
  ASSERT_NE(lst, nullptr);

  CDialogBuilder rows;
  EXPECT_FALSE(rows.IsLoaded());
  EXPECT_EQ(rows.Create(nullptr, &pm), nullptr);  // nothing parsed yet
  CControlUI* row0 = rows.Create(u"zh-CN/el.xml", nullptr, &pm);
  ASSERT_NE(row0, nullptr);
  EXPECT_TRUE(rows.IsLoaded());
  std::filesystem::remove(skin.path() + "/zh-CN/el.xml");  // later copies do not read the file again
  CControlUI* row1 = rows.Create(nullptr, &pm);
  CControlUI* row2 = rows.Create(u"zh-CN/el.xml", nullptr, &pm);
  ASSERT_NE(row1, nullptr);
  ASSERT_NE(row2, nullptr);
  // Each of the three separate trees must be accepted by the list.
  for (CControlUI* r : {row0, row1, row2}) ASSERT_TRUE(lst->Add(r));
  EXPECT_EQ(lst->GetCount(), 3);
  pm.FindSubControlByName(row1, u"el_name")->SetText(u"row one");
  EXPECT_EQ(pm.FindSubControlByName(row0, u"el_name")->GetText(), u"");
  EXPECT_EQ(pm.FindSubControlByName(row1, u"el_name")->GetText(), u"row one");
  EXPECT_NE(pm.FindSubControlByName(row0, u"el_name"), pm.FindSubControlByName(row2, u"el_name"));
  EXPECT_EQ(row2->GetFixedHeight(), 22);
}

// Each case uses its own builder so that none reuses a parse kept by another. The cases are
// mismatched tags, an absent file, a path leading out of the skin directory, and an inline layout
// whose Font has an id but no size.
TEST(Builder, BrokenOrMissingLayoutsBuildNothing) {
  uitest::TempSkin skin;
  skin.Write("bad.xml", "<Window><VerticalLayout></Window>");
  CPaintManagerUI pm;
  CDialogBuilder a, b, c, d;
  EXPECT_EQ(a.Create(u"bad.xml", nullptr, &pm), nullptr);
  EXPECT_EQ(b.Create(u"missing.xml", nullptr, &pm), nullptr);
  EXPECT_EQ(c.Create(u"../outside.xml", nullptr, &pm), nullptr);
  EXPECT_EQ(d.CreateFromXml("<Window size=\"1,1\"><Font id=\"0\"/></Window>", nullptr, &pm), nullptr);
}

// The fonts opened ahead of a window are the ones its controls ask for: each declared font once, and
// the default font, named or not.
TEST(Builder, LayoutFontsAreTheFontsTheWindowGets) {
  uitest::TempSkin skin;
  struct Case {
    const char* name;
    const char* fonts;
  } cases[] = {{"named default",
                "<Font id=\"0\" size=\"13\"/><Font id=\"1\" size=\"15\" bold=\"true\" default=\"true\"/>"
                "<Font id=\"2\" size=\"13\"/><FONT id=\"3\" size=\"20\" underline=\"true\"/>"},
               {"kit default", "<Font id=\"0\" size=\"18\" italic=\"true\"/>"},
               {"no fonts", ""}};
  // Each case rewrites w.xml and uses a fresh manager and builder, so no font from an earlier case
  // carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    skin.Write("w.xml", std::string("<Window size=\"300,200\">") + c.fonts + "<Label name=\"l\"/></Window>");
    CPaintManagerUI pm;
    CDialogBuilder builder;
    CControlUI* root = builder.Create(u"w.xml", nullptr, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachDialog(root);  // the manager owns the tree from here
    std::vector<FontSpec> fonts = LayoutFonts(u"w.xml");
    // The ids run from -1 to 3, which covers the undeclared ids of every case, so fallback fonts
    // must be in the list too.
    for (int id = -1; id <= 3; ++id) {
      EXPECT_NE(std::find(fonts.begin(), fonts.end(), pm.GetFont(id)), fonts.end()) << "font " << id;
    }
    // In "named default", ids 0 and 2 are both plain size 13, so that spec must appear once.
    for (size_t i = 0; i < fonts.size(); ++i) {
      EXPECT_EQ(std::count(fonts.begin(), fonts.end(), fonts[i]), 1) << "font " << i << " is listed twice";
    }
  }
  // A missing layout lists only the default FontSpec.
  EXPECT_EQ(LayoutFonts(u"missing.xml"), std::vector<FontSpec>{FontSpec{}});
}

}  // namespace
}  // namespace ui
