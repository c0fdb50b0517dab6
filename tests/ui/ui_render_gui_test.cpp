// The test layout with every kind of control, drawn in a window on SDL's offscreen
// display and saved as a PNG (kept as a test artefact); pixels are checked where the
// layout puts text, pictures, marks and the progress fill.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <SDL.h>

#include <cstdlib>

#include "ui/ui_test_helpers.h"

namespace ui {
namespace {

constexpr const char* kLayout = R"xml(<?xml version="1.0" encoding="utf-8"?>
<Window size="640,420" caption="0,0,0,36">
  <Font id="0" size="16" bold="true"/>
  <Font id="1" size="13"/>
  <Default name="Button" bkcolor="#FF2A7AE2" hotbkcolor="#FF3D8BF0" textcolor="#FFFFFFFF" font="1"/>
  <VerticalLayout name="root" bkcolor="#FFF4F6F9">
    <HorizontalLayout name="caption" height="36" bkcolor="#FF1F3A5F">
      <Control name="logo" width="36" bkimage="file='logo.png' dest='8,8,28,28'"/>
      <Label name="title" text="UI kit 控件一览" font="0" textcolor="#FFFFFFFF"/>
      <Button name="btn_close" text="X" width="36" bkcolor="#FFC0392B"/>
    </HorizontalLayout>
    <HorizontalLayout inset="12,12,12,12" childpadding="12">
      <VerticalLayout name="left" width="300" childpadding="8">
        <Label name="lbl_en" text="Label: plain text" height="20" font="1"/>
        <Label name="lbl_cjk" text="标签：重装系统" height="20" font="1" textcolor="#FFC0392B"/>
        <Text name="txt_wrap" text="文本控件会在控件宽度处自动换行，中文与 English words 混排。" height="44" font="1" textpadding="2,2,2,2"/>
        <HorizontalLayout height="28" childpadding="8">
          <Button name="btn_ok" text="确定" width="90"/>
          <Option name="opt_a" text="MBR" group="scheme" selected="true" width="80" font="1"/>
          <Option name="opt_b" text="GPT" group="scheme" width="80" font="1"/>
        </HorizontalLayout>
        <CheckBox name="chk" text="复选框 (selected)" selected="true" height="24" font="1"/>
        <Combo name="combo" height="26" bkcolor="#FFFFFFFF" bordercolor="#FFA0A0A0" bordersize="1" font="1">
          <ListLabelElement text="C: 系统盘" tag="1"/>
          <ListLabelElement text="D: 数据盘" tag="2" selected="true"/>
        </Combo>
        <Edit name="edit" text="Edit: 可编辑文本" height="26" font="1"/>
        <Edit name="edit_pw" text="secret" password="true" height="26" font="1"/>
        <Progress name="progress" value="30" height="14" bkcolor="#FFDDE3EA" forecolor="#FF27AE60"/>
        <Control name="image" height="40" bkcolor="#FFFFFFFF" bkimage="file='tile.png' dest='4,4,36,36'"/>
      </VerticalLayout>
      <VerticalLayout name="right" childpadding="8">
        <List name="list" height="120" bkcolor="#FFFFFFFF" bordercolor="#FFA0A0A0" bordersize="1"
              itemselectedbkcolor="#FFC4DAF5" itemhotbkcolor="#FFE8F0FB"/>
        <RichEdit name="rich" bordercolor="#FFA0A0A0" bordersize="1" font="1"/>
        <TabLayout name="tabs" height="40" selectedid="1">
          <Label name="tab0" text="page 0" bkcolor="#FFFFE0E0"/>
          <Label name="tab1" text="TabLayout: page 1 of 2" bkcolor="#FFE0FFE0" align="center" font="1"/>
        </TabLayout>
      </VerticalLayout>
    </HorizontalLayout>
  </VerticalLayout>
</Window>)xml";

constexpr const char* kRow =
    "<ListContainerElement height=\"24\" childpadding=\"4\"><CheckBox name=\"el_name\" width=\"170\" group=\"img\" "
    "font=\"1\"/><Label name=\"el_size\" font=\"1\" mouse=\"false\"/></ListContainerElement>";

// Writes a PNG of w x h pixels, `pixel(x, y)` giving 0xAARRGGBB.
template <class F>
std::string MakePng(int w, int h, F pixel) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w * h * 4));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t c = pixel(x, y);
      uint8_t* p = &rgba[static_cast<size_t>((y * w + x) * 4)];
      p[0] = (c >> 16) & 0xFF;
      p[1] = (c >> 8) & 0xFF;
      p[2] = c & 0xFF;
      p[3] = c >> 24;
    }
  }
  std::string out;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
      },
      &out, w, h, 4, rgba.data(), w * 4);
  return out;
}

class Showcase : public WindowImplBase {
 public:
  std::u16string_view GetWindowClassName() const override { return u"Showcase"; }
  std::u16string GetSkinFile() override { return u"zh-CN/showcase.xml"; }
  CControlUI* Find(std::u16string_view name) { return paintManager_.FindControl(name); }
};

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    skin_.Write("zh-CN/showcase.xml", kLayout);
    skin_.Write("zh-CN/el.xml", kRow);
    skin_.Write("logo.png", MakePng(8, 8, [](int, int) { return 0xFFF1C40Fu; }));
    // Left half red, right half blue; the outer ring transparent.
    skin_.Write("tile.png", MakePng(16, 16, [](int x, int y) {
                  if (x == 0 || y == 0 || x == 15 || y == 15) return 0x00000000u;
                  return x < 8 ? 0xFFFF0000u : 0xFF0000FFu;
                }));
    ASSERT_NE(window_.Create(0, u"UI kit", WS_VISIBLE, 0), 0u);
    FillProgramParts();
    PumpPendingMessages();
    PumpPendingMessages();
  }
  void TearDown() override { ShutdownKit(); }

  // What a program adds at run time: list rows and the change log.
  void FillProgramParts() {
    CPaintManagerUI& pm = window_.PaintManager();
    auto* list = static_cast<CListUI*>(window_.Find(u"list")->GetInterface(u"List"));
    CDialogBuilder rows;
    const char16_t* names[][2] = {{u"D:\\OSBAK.GHO", u"12.4 GB"},
                                  {u"E:\\sources\\install.wim", u"4.1 GB"},
                                  {u"F:\\系统\\备份.esd", u"3.8 GB"},
                                  {u"G:\\win10.wim", u"5.0 GB"}};
    for (auto& n : names) {
      CControlUI* row = rows.Create(u"zh-CN/el.xml", nullptr, &pm);
      ASSERT_NE(row, nullptr);
      list->Add(row);
      pm.FindSubControlByName(row, u"el_name")->SetText(n[0]);
      pm.FindSubControlByName(row, u"el_size")->SetText(n[1]);
    }
    list->SelectItem(1);
    static_cast<COptionUI*>(pm.FindSubControlByName(list->GetItemAt(1), u"el_name")->GetInterface(u"Option"))
        ->Selected(true);
    window_.Find(u"rich")->SetText(
        u"RichEdit: read-only text of many lines.\n更新日志：\n1. 修复了若干问题。\n2. 支持更多镜像格式。\n"
        u"3. A long line that wraps at the width of the control and keeps going on the next "
        u"line.\n4.\n5.\n6.\n7.\n8.\n9.\n10.\n11. (the last line)");
  }

  // Pixels in the rectangle whose colour is far from `background`.
  int CountInk(const Rect& r, Color background) {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        Color c = window_.PaintManager().GetBackBufferPixel(x, y);
        int d = 0;
        for (int s = 0; s < 24; s += 8)
          d += std::abs(static_cast<int>((c >> s) & 0xFF) - static_cast<int>((background >> s) & 0xFF));
        if (d > 120) ++n;
      }
    }
    return n;
  }
  Color Pixel(int x, int y) { return window_.PaintManager().GetBackBufferPixel(x, y); }
  Rect Pos(std::u16string_view name) { return window_.Find(name)->GetPos(); }

  uitest::TempSkin skin_;
  Showcase window_;
};

TEST_F(RenderTest, DrawsEveryControlWhereTheLayoutPutsIt) {
  const std::string png = std::string(ZZ_BINARY_DIR) + "/tests/ui/ui-kit.png";
  ASSERT_TRUE(window_.PaintManager().SaveBackBufferPng(png));  // kept as the test's artefact

  // The frame reached the window itself.
  SDL_Surface* shown = SDL_GetWindowSurface(window_.NativeWindow());
  ASSERT_NE(shown, nullptr);
  ASSERT_EQ(shown->w, 640);
  Rect p = Pos(u"progress");
  SDL_Surface* argb = SDL_ConvertSurfaceFormat(shown, SDL_PIXELFORMAT_ARGB8888, 0);
  ASSERT_NE(argb, nullptr);
  uint32_t onScreen = static_cast<uint32_t*>(argb->pixels)[(p.top + 5) * argb->pitch / 4 + p.left + 5] | 0xFF000000u;
  SDL_FreeSurface(argb);
  EXPECT_EQ(onScreen, Pixel(p.left + 5, p.top + 5));

  // Progress 30 of 100: filled up to 30 % of the bar, background after it.
  int fillEnd = p.left + p.Width() * 30 / 100;
  EXPECT_EQ(Pixel(p.left + 2, p.top + 7), 0xFF27AE60u);
  EXPECT_EQ(Pixel(fillEnd - 2, p.top + 7), 0xFF27AE60u);
  EXPECT_EQ(Pixel(fillEnd + 2, p.top + 7), 0xFFDDE3EAu);
  EXPECT_EQ(Pixel(p.right - 2, p.top + 7), 0xFFDDE3EAu);

  // A picture placed by dest='4,4,36,36': 16 pixels scaled to 32, left half red, right half blue.
  Rect img = Pos(u"image");
  EXPECT_EQ(Pixel(img.left + 10, img.top + 20), 0xFFFF0000u);
  EXPECT_EQ(Pixel(img.left + 30, img.top + 20), 0xFF0000FFu);
  EXPECT_EQ(Pixel(img.left + 40, img.top + 20), 0xFFFFFFFFu);  // right of dest
  EXPECT_EQ(Pixel(img.left + 2, img.top + 2), 0xFFFFFFFFu);    // inset corner
  // The logo in the caption bar: yellow inside its dest, the bar's colour around it.
  Rect logo = Pos(u"logo");
  EXPECT_EQ(Pixel(logo.left + 18, logo.top + 18), 0xFFF1C40Fu);
  EXPECT_EQ(Pixel(logo.left + 2, logo.top + 2), 0xFF1F3A5Fu);

  // Text: Latin, CJK in its colour, wrapped text on two lines, none where there is none.
  EXPECT_GT(CountInk(Pos(u"lbl_en"), 0xFFF4F6F9), 80);
  Rect cjk = Pos(u"lbl_cjk");
  EXPECT_GT(CountInk(cjk, 0xFFF4F6F9), 80);
  int reddish = 0;
  for (int y = cjk.top; y < cjk.bottom; ++y) {
    for (int x = cjk.left; x < cjk.right; ++x) {
      Color c = Pixel(x, y);
      if (((c >> 16) & 0xFF) > 150 && ((c >> 8) & 0xFF) < 120) ++reddish;
    }
  }
  EXPECT_GT(reddish, 40);
  Rect wrap = Pos(u"txt_wrap");
  EXPECT_GT(CountInk({wrap.left, wrap.top, wrap.right, wrap.top + 20}, 0xFFF4F6F9), 80);
  EXPECT_GT(CountInk({wrap.left, wrap.top + 22, wrap.right, wrap.bottom}, 0xFFF4F6F9), 80);
  Rect below = Pos(u"chk");
  EXPECT_EQ(CountInk({below.right - 40, below.top, below.right, below.bottom}, 0xFFF4F6F9), 0);

  // Buttons take their colour and white text; the checked box shows its mark.
  Rect ok = Pos(u"btn_ok");
  EXPECT_EQ(Pixel(ok.left + 3, ok.top + 3), 0xFF2A7AE2u);
  EXPECT_GT(CountInk(ok, 0xFF2A7AE2), 30);
  Rect chk = Pos(u"chk");
  EXPECT_EQ(Pixel(chk.left + 8, chk.top + chk.Height() / 2), 0xFF2A7AE2u);
  Rect optB = Pos(u"opt_b");
  EXPECT_EQ(Pixel(optB.left + 8, optB.top + optB.Height() / 2), 0xFFFFFFFFu);  // not selected

  // The combo shows its selected item's text; the edits show text and masks.
  EXPECT_GT(CountInk(Pos(u"combo").Deflate({2, 2, 20, 2}), 0xFFFFFFFF), 80);
  EXPECT_GT(CountInk(Pos(u"edit").Deflate({2, 2, 2, 2}), 0xFFFFFFFF), 80);
  EXPECT_GT(CountInk(Pos(u"edit_pw").Deflate({2, 2, 2, 2}), 0xFFFFFFFF), 20);

  // The list's selected row has the selected colour; the rich text scrolls.
  auto* list = static_cast<CListUI*>(window_.Find(u"list")->GetInterface(u"List"));
  Rect row1 = list->GetItemAt(1)->GetPos();
  EXPECT_EQ(Pixel(row1.right - 4, row1.top + 3), 0xFFC4DAF5u);
  Rect row0 = list->GetItemAt(0)->GetPos();
  EXPECT_EQ(Pixel(row0.right - 4, row0.top + 3), 0xFFFFFFFFu);
  // Transparent state colours (a program's "no highlight") leave the row as it is.
  list->SetItemSelectedBkColor(0x00FFFFFF);
  list->SetItemHotBkColor(0x00FFFFFF);
  list->GetItemAt(2)->SetBkColor(0xFFFFF0C0);
  list->SelectItem(2);
  window_.PaintManager().Paint();
  Rect row2 = list->GetItemAt(2)->GetPos();
  EXPECT_EQ(Pixel(row2.right - 4, row2.top + 3), 0xFFFFF0C0u);
  EXPECT_EQ(Pixel(row1.right - 4, row1.top + 3), 0xFFFFFFFFu);
  auto* rich = static_cast<CRichEditUI*>(window_.Find(u"rich")->GetInterface(u"RichEdit"));
  EXPECT_TRUE(rich->IsScrollBarShown());
  EXPECT_GT(rich->GetLineCount(), 9);

  // Only the selected page of the tab layout is drawn.
  Rect tab = Pos(u"tabs");
  EXPECT_EQ(Pixel(tab.left + 2, tab.top + 2), 0xFFE0FFE0u);
}

}  // namespace
}  // namespace ui
