#pragma once
// The dialog builder: turns a skin layout into a control tree. The layout is parsed
// once and can be built many times (list rows). Element names the kit does not know
// go to the builder callback, which makes the program's own controls.
#include <string>
#include <string_view>
#include <vector>

#include "ui/control.h"
#include "ui/markup.h"
#include "ui/render.h"

namespace ui {

class CPaintManagerUI;

class IDialogBuilderCallback {
 public:
  virtual ~IDialogBuilderCallback() = default;
  // A control for an element name the kit does not know, or null to skip the element.
  virtual CControlUI* CreateControl(std::u16string_view className) = 0;
};

// The fonts a layout declares, and the kit's default font: what PrepareFonts opens for a window
// before it exists.
std::vector<FontSpec> LayoutFonts(TextArg skinPath);

// A kit control for an element name ("Button", "VerticalLayout", ...), or null.
CControlUI* CreateKitControl(std::u16string_view className);

class CDialogBuilder {
 public:
  // Parses the skin file (first call) and builds it. With a parent, the new controls
  // are added to it; the window values of a "Window" root (size, mininfo, caption,
  // fonts, defaults) go to the manager. Returns the root control or null.
  CControlUI* Create(TextArg skinPath, IDialogBuilderCallback* callback = nullptr, CPaintManagerUI* manager = nullptr,
                     CControlUI* parent = nullptr);
  // Builds another copy of the layout parsed before.
  CControlUI* Create(IDialogBuilderCallback* callback = nullptr, CPaintManagerUI* manager = nullptr,
                     CControlUI* parent = nullptr);
  // Parses layout text given in memory (UTF-8) and builds it.
  CControlUI* CreateFromXml(std::string_view xml, IDialogBuilderCallback* callback = nullptr,
                            CPaintManagerUI* manager = nullptr, CControlUI* parent = nullptr);
  bool IsLoaded() const { return markup_.IsValid(); }
  CMarkup* GetMarkup() { return &markup_; }

 private:
  CControlUI* Build(IDialogBuilderCallback* callback, CPaintManagerUI* manager, CControlUI* parent);
  CControlUI* BuildNode(const MarkupNode& node, IDialogBuilderCallback* callback, CPaintManagerUI* manager,
                        CControlUI* parent);
  void ApplyWindowNode(const MarkupNode& node, CPaintManagerUI* manager);

  CMarkup markup_;
};

}  // namespace ui
