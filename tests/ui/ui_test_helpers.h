#pragma once
// Helpers of the UI kit's tests: a skin folder in a temporary directory, a recorder
// of notifications, and mouse clicks delivered through a paint manager.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "ui/ui_kit.h"

namespace uitest {

// A temporary skin folder installed as the kit's skin for the life of the object.
class TempSkin {
 public:
  TempSkin() { ui::SetSkinSource(std::make_unique<ui::FolderSkinSource>(dir_.path())); }
  ~TempSkin() { ui::SetSkinSource(nullptr); }
  void Write(const std::string& relative, const std::string& bytes) {
    std::filesystem::path p = std::filesystem::path(dir_.path()) / relative;
    std::filesystem::create_directories(p.parent_path());
    testsupport::WriteFileBytes(p.string(), bytes);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
};

struct Recorded {
  std::u16string type;
  std::u16string sender;
  ui::WParam wParam;
  ui::LParam lParam;
  bool senderSelected;  // for options: the state when the notification arrived
};

class NotifyRecorder : public ui::INotifyUI {
 public:
  void Notify(ui::TNotifyUI& msg) override {
    bool selected = false;
    if (msg.pSender) {
      if (auto* o = static_cast<ui::COptionUI*>(msg.pSender->GetInterface(u"Option"))) selected = o->IsSelected();
    }
    events.push_back({msg.sType, msg.pSender ? msg.pSender->GetName() : u"", msg.wParam, msg.lParam, selected});
    if (onNotify) onNotify(msg);
  }
  std::vector<Recorded> Of(std::u16string_view type) const {
    std::vector<Recorded> out;
    for (const Recorded& r : events) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }
  std::vector<Recorded> events;
  std::function<void(ui::TNotifyUI&)> onNotify;
};

inline void Click(ui::CPaintManagerUI& pm, int x, int y) {
  ui::LResult r;
  pm.MessageHandler(ui::WM_MOUSEMOVE, 0, ui::MakeLParam(x, y), r);
  pm.MessageHandler(ui::WM_LBUTTONDOWN, 0, ui::MakeLParam(x, y), r);
  pm.MessageHandler(ui::WM_LBUTTONUP, 0, ui::MakeLParam(x, y), r);
}

inline void ClickControl(ui::CPaintManagerUI& pm, ui::CControlUI* c) {
  const ui::Rect& r = c->GetPos();
  Click(pm, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

}  // namespace uitest
