// Every layout of the linked skin laid out at its window size with the skin's font, every page of
// every tab layout and every panel the window shows on request, with the texts the program puts
// into them: no child may reach out of its container and no text out of its control.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/custom_controls.h"
#include "app/global_config.h"
#include "app/language_table.h"
#include "base/wide_string.h"
#include "platform/embedded_blob.h"
#include "support/test_support.h"
#include "ui/ui_kit.h"
#include "ui/zip_skin_source.h"

using namespace ui;

namespace {

std::string Utf8(std::u16string_view text) { return ToUtf8(text); }

// Walks from the control up through its parents and prepends each step, so the path reads from the
// root down, with each part being the control's name or, if it has no name, its class.
std::string Where(CControlUI* c) {
  std::string path;
  for (CControlUI* at = c; at; at = at->GetParent()) {
    std::string part = at->GetName().empty() ? Utf8(at->GetClass()) : Utf8(at->GetName());
    path = path.empty() ? part : part + "/" + path;
  }
  return path;
}

// Formats a rect as "left,top-right,bottom"; for example, 10,20,110,50 becomes "10,20-110,50".
std::string Box(const Rect& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "-" + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

// The misfits of the visible part of a laid-out tree.
void CollectMisfits(CControlUI* c, std::vector<std::string>* out) {
  // A hidden control is skipped together with its whole subtree, so only what the window would
  // draw is checked.
  if (!c->IsVisible()) return;
  auto* label = static_cast<CLabelUI*>(c->GetInterface(u"Label"));
  // An edit holds what the user types and scrolls it.
  if (label && !c->GetInterface(u"Edit") && !c->GetText().empty()) {
    // The text is laid out at the width of the label's text box with the label's own font and
    // style, and Fits then compares the result with the box; the failure reports the widest line
    // and the line count times the line height (3 lines of 16 px need 48).
    Rect box = label->TextRect();
    TextLayout text = LayOutText(c->GetText(), label->TextFont(), box.Width(), label->GetTextStyle());
    if (!text.Fits(box)) {
      int widest = 0;
      for (const TextLine& line : text.lines) widest = std::max(widest, line.width);
      out->push_back(Where(c) + ": \"" + Utf8(c->GetText()) + "\" needs " + std::to_string(widest) + "x" +
                     std::to_string(text.lineHeight * static_cast<int>(text.lines.size())) + " in " +
                     std::to_string(box.Width()) + "x" + std::to_string(box.Height()));
    }
  }
  // A combo shows its chosen item, or while empty what it says instead, on one line.
  if (auto* combo = static_cast<CComboUI*>(c->GetInterface(u"Combo"))) {
    // With no items the combo shows its empty text, so that is the string measured.
    const std::u16string& shown = combo->GetCount() > 0 ? combo->GetText() : combo->GetEmptyText();
    Rect box = combo->TextRect();
    TextLayout text = LayOutText(shown, combo->TextFont(), box.Width(), DT_SINGLELINE | DT_VCENTER);
    if (!shown.empty() && !text.Fits(box)) {
      // Only the first line is reported, because the layout is single-line.
      int widest = text.lines.empty() ? 0 : text.lines[0].width;
      out->push_back(Where(c) + ": \"" + Utf8(shown) + "\" needs " + std::to_string(widest) + " in " +
                     std::to_string(box.Width()));
    }
    // Returning here means a combo's items are never checked as children of the window's tree.
    return;
  }
  auto* container = static_cast<CContainerUI*>(c->GetInterface(u"Container"));
  if (!container) return;
  // Children that do not float must stay within the container's position less its inset; floating
  // children only need to stay within the full position.
  Rect area = c->GetPos().Deflate(container->GetInset());
  for (int i = 0; i < container->GetCount(); ++i) {
    CControlUI* child = container->GetItemAt(i);
    if (!child->IsVisible()) continue;
    const Rect& r = child->GetPos();
    const Rect& room = child->IsFloat() ? c->GetPos() : area;
    // A list scrolls its rows up and down, not sideways.
    bool vertical = !container->IsScrollBarEnabled() && (r.top < room.top || r.bottom > room.bottom);
    if (r.left < room.left || r.right > room.right || vertical)
      out->push_back(Where(child) + " at " + Box(r) + " is out of " + Where(c) + "'s " + Box(room));
    // The child's own subtree is checked after its place, so a misfit inside it is reported under
    // its own path.
    CollectMisfits(child, out);
  }
}

// The controls the main window makes for the skin's own element names.
class AppControls : public IDialogBuilderCallback {
 public:
  explicit AppControls(CPaintManagerUI* pm) : pm_(pm) {}
  // Only the three element names the skin adds are made here; any other name gets null.
  CControlUI* CreateControl(std::u16string_view className) override {
    if (className == u"PasswordEdit") return new CPasswordEditUI;
    if (className == u"ImageFileList") return new CImageFileListUI(pm_);
    if (className == u"MyRichEdit") return new CRichEditUI;
    return nullptr;
  }

 private:
  CPaintManagerUI* pm_;
};

class SkinLayoutFit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Text widths depend on the skin's font, so without the font file the measurements would mean
    // nothing and the test is skipped.
    if (!std::filesystem::exists(FontFile())) GTEST_SKIP() << "the skin's font " << FontFile() << " is not installed";
    platform::EmbeddedBlob skin = platform::FindEmbeddedBlob("SKIN");
    // The skin zip is looked up among the embedded blobs and must both exist and be accepted
    // before any layout is built.
    ASSERT_TRUE(skin.data && SetSkinZip(skin.data, skin.size));
  }
  // Clears the skin source so the zip does not outlive the test.
  void TearDown() override { SetSkinSource(nullptr); }

  // A layout of the language folder laid out without a window at the size it gives its window.
  CControlUI* Build(CPaintManagerUI* pm, const std::u16string& file) {
    AppControls controls(pm);
    CDialogBuilder builder;
    CControlUI* root = builder.Create(LanguageTable::LayoutPath(file.c_str()), &controls, pm);
    if (!root) return nullptr;
    pm->AttachDialog(root);
    // The client area is sized to the layout's declared initial size before the first layout pass,
    // so positions match the window as it opens.
    pm->SetClientSize(pm->GetInitSize().cx, pm->GetInitSize().cy);
    pm->UpdateLayout();
    return root;
  }
  std::vector<std::string> Misfits(CPaintManagerUI* pm) {
    // NeedUpdate comes first so that text and visibility set since the last pass are laid out
    // again, rather than the old positions being checked.
    pm->NeedUpdate();
    pm->UpdateLayout();
    std::vector<std::string> out;
    CollectMisfits(pm->GetRoot(), &out);
    return out;
  }
  void ExpectFits(CPaintManagerUI* pm, const std::string& state) {
    // Each misfit is its own non-fatal failure tagged with the state, so one run lists every
    // misfit at once.
    for (const std::string& m : Misfits(pm)) ADD_FAILURE() << state << ": " << m;
  }
  void SetText(CPaintManagerUI* pm, const char16_t* name, const char16_t* text) {
    CControlUI* c = pm->FindControl(name);
    ASSERT_NE(c, nullptr) << Utf8(name);
    // A null text is set as the empty string.
    c->SetText(text ? text : u"");
  }
};

// Every page of every tab layout, one tab at a time, with the panels that "更多设置" shows.
void ShowEveryPanel(CControlUI* c) {
  auto* container = static_cast<CContainerUI*>(c->GetInterface(u"Container"));
  // Combos are not opened, and their items are left as they are.
  if (!container || c->GetInterface(u"Combo")) return;
  bool tab = c->GetInterface(u"TabLayout") != nullptr;
  for (int i = 0; i < container->GetCount(); ++i) {
    CControlUI* child = container->GetItemAt(i);
    // Children of a tab layout are left alone, because the tab shows one page at a time, but
    // recursion still enters every page so the panels inside all of them are shown.
    if (!tab) child->SetVisible(true);
    ShowEveryPanel(child);
  }
}

void CollectTabs(CControlUI* c, std::vector<CTabLayoutUI*>* out) {
  // Collects in pre-order, so an outer tab layout comes before the tabs nested in its pages.
  if (auto* tab = static_cast<CTabLayoutUI*>(c->GetInterface(u"TabLayout"))) out->push_back(tab);
  auto* container = static_cast<CContainerUI*>(c->GetInterface(u"Container"));
  if (!container || c->GetInterface(u"Combo")) return;
  for (int i = 0; i < container->GetCount(); ++i) CollectTabs(container->GetItemAt(i), out);
}

TEST_F(SkinLayoutFit, MainWindowEveryPageWithItsTextsAndRows) {
  CPaintManagerUI pm;
  ASSERT_NE(Build(&pm, u"main.xml"), nullptr);
  // The rows the window adds: the shipped editions and an image found on a disk.
  GlobalConfig config;
  // The shipped default configuration is read from the source tree to get the real edition names
  // and descriptions.
  std::string defaults = testsupport::ReadFileBytes(ZZ_SOURCE_DIR "/resources/default.xml");
  ASSERT_TRUE(config.LoadDefaultXml(defaults.data(), defaults.size()));
  struct Rows {
    const char16_t* list;
    const char16_t* layout;
  } rows[] = {{u"pelist", u"eli.xml"}, {u"selected_pelist", u"els.xml"}};
  for (const Rows& r : rows) {
    auto* list = static_cast<CListUI*>(pm.FindControl(r.list)->GetInterface(u"List"));
    ASSERT_NE(list, nullptr);
    std::vector<EditionItem*> items;
    config.ForEachPureEdition(
        [](EditionItem* item, void* all) { static_cast<std::vector<EditionItem*>*>(all)->push_back(item); }, &items);
    CDialogBuilder builder;
    for (EditionItem* item : items) {
      // The first row loads the row layout from its file; later rows reuse the layout already
      // loaded by the same builder.
      CControlUI* row = builder.IsLoaded() ? builder.Create(nullptr, &pm)
                                           : builder.Create(LanguageTable::LayoutPath(r.layout), nullptr, &pm);
      ASSERT_NE(row, nullptr);
      pm.FindSubControlByName(row, u"el_name")->SetText(item->Name.GetText());
      pm.FindSubControlByName(row, u"el_desc")->SetText(item->Description.GetText());
      list->Add(row);
    }
  }
  {
    auto* list = static_cast<CListUI*>(pm.FindControl(u"selected_locallist")->GetInterface(u"List"));
    ASSERT_NE(list, nullptr);
    CDialogBuilder builder;
    CControlUI* row = builder.Create(LanguageTable::LayoutPath(u"el.xml"), nullptr, &pm);
    ASSERT_NE(row, nullptr);
    // Long sample values for the local image row, so that the width of each column is exercised.
    pm.FindSubControlByName(row, u"el_name")->SetText(u"D:\\KEXOData\\Win10_1909_x64.wim");
    pm.FindSubControlByName(row, u"el_size")->SetText(u"4.25 GB");
    pm.FindSubControlByName(row, u"el_timestamp")->SetText(u"2026-12-14 23:30:00");
    list->Add(row);
  }
  SetText(&pm, u"caption", u"澜岳装机 - V1.0.1.1");
  SetText(&pm, u"version", u"V1.0.1.1");
  // Shown after all texts are set, so every hidden panel is checked with its content.
  ShowEveryPanel(pm.GetRoot());

  std::vector<CTabLayoutUI*> tabs;
  CollectTabs(pm.GetRoot(), &tabs);
  ASSERT_FALSE(tabs.empty());
  for (CTabLayoutUI* tab : tabs) {
    // Each page is selected and checked in turn, then the original page is restored so that later
    // tab layouts are checked in the window's starting state.
    int shown = tab->GetCurSel();
    for (int page = 0; page < tab->GetCount(); ++page) {
      tab->SelectItem(page);
      ExpectFits(&pm, Where(tab) + " page " + std::to_string(page));
    }
    tab->SelectItem(shown);
  }

  // The texts the program sets on the result and progress pages, each in its label.
  ASSERT_NE(pm.FindControl(u"tab_panel"), nullptr);
  // Each entry gives a page index of tab_panel, the label there, and the ids of the localized
  // texts the program puts into that label.
  struct Texts {
    int page;
    const char16_t* label;
    std::vector<unsigned> ids;
  } texts[] = {
      {5, u"title", {50, 51, 52}},
      {5, u"notification", {105, 106, 107, 108, 109, 113, 115, 121, 122, 123,
                            153, 154, 159, 160, 161, 200, 201, 202, 203, 204}},
      {6, u"error_message", {108, 110, 120, 126, 127, 153, 159, 160, 161, 180,
                             181, 182, 183, 184, 185, 186, 187, 188, 189, 190}},
      {7, u"success_message", {119, 124, 125, 191, 192}},
      {10, u"reboot_message", {128, 129}},
  };
  auto* panel = static_cast<CTabLayoutUI*>(pm.FindControl(u"tab_panel")->GetInterface(u"TabLayout"));
  for (const Texts& t : texts) {
    panel->SelectItem(t.page);
    for (unsigned id : t.ids) {
      const char16_t* text = GetLocalizedText(id);
      ASSERT_NE(text, nullptr) << id;
      std::u16string shown = text;
      // Every "%s" is replaced with a wide transfer-rate string; the search restarts from the
      // front each time, and it ends because the replacement contains no "%s".
      for (size_t at = shown.find(u"%s"); at != std::u16string::npos; at = shown.find(u"%s"))
        shown.replace(at, 2, u"1023.99 KB/s");
      SetText(&pm, t.label, shown.c_str());
      ExpectFits(&pm, Utf8(t.label) + " with text " + std::to_string(id));
    }
  }
  // The longest path a refusal names: 260 characters on the drive, CJK from end to end.
  panel->SelectItem(6);
  // Starting at 1 character and growing by 5, the path stops at the first size of at least 258,
  // which is 1 + 5 × 52 = 261 characters.
  std::u16string path = u"/";
  while (path.size() < 258) path += u"程序文件/";
  WideString refusal;
  // Text 186 is formatted with the path and the two numbers, giving the longest refusal the error
  // label has to hold.
  refusal.Format(GetLocalizedText(186), path.c_str(), u"260", u"259");
  SetText(&pm, u"error_message", refusal.GetText());
  ExpectFits(&pm, "error_message with the longest path");
}

TEST_F(SkinLayoutFit, MenuAndDialogs) {
  // Every other layout of the language folder is a window of its own.
  const std::string folder = ZZ_SOURCE_DIR "/resources/skin/zh-CN";
  // The main window and its row layouts are covered by the other test.
  const std::vector<std::string> rowsAndMain = {"main.xml", "el.xml", "eli.xml", "els.xml"};
  int windows = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string file = entry.path().filename().string();
    if (entry.path().extension() != ".xml" ||
        std::find(rowsAndMain.begin(), rowsAndMain.end(), file) != rowsAndMain.end())
      continue;
    SCOPED_TRACE(file);
    CPaintManagerUI pm;
    // Each byte of the file name is widened one by one, which holds only for ASCII names.
    ASSERT_NE(Build(&pm, std::u16string(file.begin(), file.end())), nullptr);
    ++windows;
    ShowEveryPanel(pm.GetRoot());
    // The message boxes carry every notice and question of the program, with long names in them.
    if (pm.FindControl(u"msgbox_text")) {
      // The caption gets text 11 so that the title bar is measured as well.
      SetText(&pm, u"msgbox_caption", GetLocalizedText(11));
      const std::vector<std::u16string> fillers = {
          u"C:\\Program Files\\Zizorozav\\DebugOutput.log",
          u"SanDisk Cruzer Blade USB Device|澜岳装机 (E:)|15 GB",
          u"http://im.example.net/group/join?id=10001&from=zizorozav-desktop-client",
      };
      for (unsigned id :
           {130u, 131u, 133u, 134u, 135u, 136u, 137u, 139u, 140u, 141u, 142u, 143u, 144u, 149u, 150u, 151u, 152u}) {
        for (const std::u16string& filler : fillers) {
          std::u16string text = GetLocalizedText(id);
          // Every "%s" in the message becomes the filler, so each notice is tried with a long
          // path, a long device name and a long link.
          for (size_t at; (at = text.find(u"%s")) != std::u16string::npos;) text.replace(at, 2, filler);
          // Texts 134 to 137 are shown with text 138 appended, which makes them longer.
          if (id >= 134 && id <= 137) text += GetLocalizedText(138);
          SetText(&pm, u"msgbox_text", text.c_str());
          ExpectFits(&pm, file + " with text " + std::to_string(id));
        }
      }
      // Message-box layouts are already checked per text, so the plain check at the end of the
      // loop is skipped.
      continue;
    }
    // The file chooser with its longest title, its filters, a drive and every message it gives.
    if (pm.FindControl(u"picker_title")) {
      SetText(&pm, u"picker_title", u"选择文件夹");
      // Adds one list element per text to the named combo and returns the combo, so the caller can
      // select an item in it.
      auto fill = [&](const char16_t* name, std::vector<std::u16string> texts) {
        auto* combo = static_cast<CComboUI*>(pm.FindControl(name)->GetInterface(u"Combo"));
        for (const std::u16string& t : texts) {
          auto* item = new CListLabelElementUI;
          item->SetText(t);
          combo->Add(item);
        }
        return combo;
      };
      fill(u"combo_drive", {u"C:", u"W:"})->SelectItem(1, false, false);
      CComboUI* filters = fill(u"combo_filter", {u"Files(*.GHO;*.WIM;*.ESD;*.SWM)", u"GHO File(*.GHO)",
                                                 u"WIM File(*.WIM)", u"ESD File(*.ESD)", u"All File(*.*)"});
      // A combo shows only its chosen item, so each filter is selected in turn and checked.
      for (int i = 0; i < filters->GetCount(); ++i) {
        filters->SelectItem(i, false, false);
        ExpectFits(&pm, file + " with filter " + std::to_string(i));
      }
      for (const char16_t* message : {u"请输入文件名, 或以盘符开头的完整路径 (如 D:\\images\\a.gho)",
                                      u"文件名不能包含下列字符: : * ? \" < > |", u"找不到文件夹: D:\\KEXOData\\备份"}) {
        SetText(&pm, u"picker_message", message);
        ExpectFits(&pm, file + " with message " + Utf8(message));
      }
      continue;
    }
    ExpectFits(&pm, file);
  }
  // Requires at least 7 window layouts, so that a wrong or empty folder does not pass with nothing
  // checked.
  EXPECT_GE(windows, 7);
}

}  // namespace
