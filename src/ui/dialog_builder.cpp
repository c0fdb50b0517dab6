/*
 * Turns a parsed layout tree into controls: each of the two Create methods and CreateFromXml gets
 * markup_ ready and hands over to Build, which looks at the root element. A "Window" root sends
 * its own size, mininfo and caption attributes to the manager, registers its "Font" and "Default"
 * children with the manager, and has only its first other child built; any other root is built as
 * it stands. BuildNode then makes each element recursively, trying the kit's names before the
 * callback, attaching the control to its parent, then applying the manager's class defaults before
 * the element's own attributes, so the element's values win. LayoutFonts reads the same Font
 * elements without a manager.
 */
#include "ui/dialog_builder.h"

#include <algorithm>

#include "base/debug_log.h"
#include "ui/button.h"
#include "ui/combo.h"
#include "ui/container.h"
#include "ui/edit.h"
#include "ui/label.h"
#include "ui/list.h"
#include "ui/paint_manager.h"
#include "ui/progress.h"
#include "ui/rich_edit.h"
#include "ui/ui_text.h"

namespace ui {

namespace {

// Folds only A to Z into lower case and leaves every other unit as it is, so attribute names reach
// SetAttribute in the lower-case form the controls compare against; for example "TextColor"
// becomes "textcolor".
std::u16string LowerAscii(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return out;
}

// A layout's "Font" element: the font, its id (-1 when it has none) and whether it is the default.
FontSpec ParseFont(const MarkupNode& node, long long* id, bool* isDefault) {
  // The id is set to -1 before parsing, so a Font element without an id attribute reports -1.
  FontSpec spec;
  long long size = 0;
  *id = -1;
  if (const std::u16string* v = node.FindAttribute(u"id")) ParseInt(*v, id);
  // A size that does not parse, or is zero or negative, leaves the FontSpec's own default size in
  // place.
  if (const std::u16string* v = node.FindAttribute(u"size"); v && ParseInt(*v, &size) && size > 0) {
    spec.size = static_cast<int>(size);
  }
  if (const std::u16string* v = node.FindAttribute(u"bold")) spec.bold = ParseBool(*v, false);
  if (const std::u16string* v = node.FindAttribute(u"italic")) spec.italic = ParseBool(*v, false);
  if (const std::u16string* v = node.FindAttribute(u"underline")) spec.underline = ParseBool(*v, false);
  const std::u16string* v = node.FindAttribute(u"default");
  *isDefault = v && ParseBool(*v, false);
  return spec;
}

// A font whose id is negative is not registered under any id but can still become the default; for
// example, a Font element with size 12 and default true only sets the default font.
void ApplyFont(const MarkupNode& node, CPaintManagerUI* manager) {
  long long id = -1;
  bool isDefault = false;
  FontSpec spec = ParseFont(node, &id, &isDefault);
  if (id >= 0) manager->AddFont(static_cast<int>(id), spec);
  if (isDefault) manager->SetDefaultFont(spec);
}

// A Default element without a name attribute is ignored. Every other attribute is stored for that
// class name under its lower-cased name, and BuildNode applies it to elements with that name.
void ApplyDefault(const MarkupNode& node, CPaintManagerUI* manager) {
  const std::u16string* className = node.FindAttribute(u"name");
  if (!className) return;
  for (const MarkupAttribute& a : node.Attributes()) {
    if (EqualsNoCase(a.name, u"name")) continue;
    manager->AddDefaultAttribute(*className, LowerAscii(a.name), a.value);
  }
}

}  // namespace

// Names match without regard to case, so "button" and "BUTTON" both give a CButtonUI. The new
// control belongs to the caller, which attaches it or deletes it. A null return for any other name
// lets BuildNode ask the callback instead.
CControlUI* CreateKitControl(std::u16string_view name) {
  auto is = [name](std::u16string_view n) { return EqualsNoCase(name, n); };
  if (is(u"Control")) return new CControlUI;
  if (is(u"Container")) return new CContainerUI;
  if (is(u"VerticalLayout")) return new CVerticalLayoutUI;
  if (is(u"HorizontalLayout")) return new CHorizontalLayoutUI;
  if (is(u"TabLayout")) return new CTabLayoutUI;
  if (is(u"Label")) return new CLabelUI;
  if (is(u"Text")) return new CTextUI;
  if (is(u"Button")) return new CButtonUI;
  if (is(u"Option")) return new COptionUI;
  if (is(u"CheckBox")) return new CCheckBoxUI;
  if (is(u"Combo")) return new CComboUI;
  if (is(u"List")) return new CListUI;
  if (is(u"ListLabelElement")) return new CListLabelElementUI;
  if (is(u"ListContainerElement")) return new CListContainerElementUI;
  if (is(u"Edit")) return new CEditUI;
  if (is(u"RichEdit")) return new CRichEditUI;
  if (is(u"Progress")) return new CProgressUI;
  return nullptr;
}

CControlUI* CDialogBuilder::Create(TextArg skinPath, IDialogBuilderCallback* callback, CPaintManagerUI* manager,
                                   CControlUI* parent) {
  // The file is read only while markup_ holds no valid layout. After that, later calls rebuild the
  // layout already held, whatever path they pass.
  if (!markup_.IsValid() && !markup_.LoadFromSkin(ToUtf8(skinPath))) {
    DebugLog("UI layout %s cannot be read or parsed\n", ToUtf8(skinPath).c_str());
    return nullptr;
  }
  return Build(callback, manager, parent);
}

std::vector<FontSpec> LayoutFonts(TextArg skinPath) {
  std::vector<FontSpec> fonts;
  bool namedDefault = false;
  CMarkup markup;
  // Uses a CMarkup of its own, so any builder's markup is left untouched.
  const MarkupNode* root = markup.LoadFromSkin(ToUtf8(skinPath)) ? markup.Root() : nullptr;
  if (root && EqualsNoCase(root->Name(), u"Window")) {
    // Only Font children of a Window root count. Ids are ignored, and a font equal to one already
    // collected is skipped, so each distinct FontSpec appears once.
    for (const MarkupNode& child : root->Children()) {
      if (!EqualsNoCase(child.Name(), u"Font")) continue;
      long long id = -1;
      bool isDefault = false;
      FontSpec spec = ParseFont(child, &id, &isDefault);
      namedDefault = namedDefault || isDefault;
      if (std::find(fonts.begin(), fonts.end(), spec) == fonts.end()) fonts.push_back(spec);
    }
  }
  // Without a default of the layout's, controls without a font of their own get the kit's.
  if (!namedDefault && std::find(fonts.begin(), fonts.end(), FontSpec{}) == fonts.end()) fonts.push_back(FontSpec{});
  return fonts;
}

CControlUI* CDialogBuilder::Create(IDialogBuilderCallback* callback, CPaintManagerUI* manager, CControlUI* parent) {
  // Fails instead of loading when no layout has been parsed yet.
  if (!markup_.IsValid()) return nullptr;
  return Build(callback, manager, parent);
}

CControlUI* CDialogBuilder::CreateFromXml(std::string_view xml, IDialogBuilderCallback* callback,
                                          CPaintManagerUI* manager, CControlUI* parent) {
  // Replaces any layout held before, so later calls to Create without a path rebuild this text.
  if (!markup_.Load(xml)) return nullptr;
  return Build(callback, manager, parent);
}

// Names are matched without case. A value that fails to parse is skipped, and any other attribute
// of the Window element is ignored.
void CDialogBuilder::ApplyWindowNode(const MarkupNode& node, CPaintManagerUI* manager) {
  for (const MarkupAttribute& a : node.Attributes()) {
    Size size;
    Rect rc;
    if (EqualsNoCase(a.name, u"size")) {
      if (ParseSize(a.value, &size)) manager->SetInitSize(size.cx, size.cy);
    } else if (EqualsNoCase(a.name, u"mininfo")) {
      if (ParseSize(a.value, &size)) manager->SetMinInfo(size.cx, size.cy);
    } else if (EqualsNoCase(a.name, u"caption")) {
      if (ParseRect(a.value, &rc)) manager->SetCaptionRect(rc);
    }
  }
}

CControlUI* CDialogBuilder::Build(IDialogBuilderCallback* callback, CPaintManagerUI* manager, CControlUI* parent) {
  const MarkupNode* root = markup_.Root();
  if (!root) return nullptr;
  // A root other than Window is built as a single control tree, with no fonts, defaults or window
  // values applied.
  if (!EqualsNoCase(root->Name(), u"Window")) return BuildNode(*root, callback, manager, parent);
  // The window values apply only when a top-level tree is built into a manager, not when the
  // layout is built into an existing parent.
  if (manager && !parent) ApplyWindowNode(*root, manager);
  const MarkupNode* first = nullptr;
  // Fonts and defaults are all registered in this pass before any control is built, so a Default
  // element placed after the control element still applies to it. Any further control elements
  // after the first are ignored.
  for (const MarkupNode& child : root->Children()) {
    if (EqualsNoCase(child.Name(), u"Font")) {
      if (manager) ApplyFont(child, manager);
    } else if (EqualsNoCase(child.Name(), u"Default")) {
      if (manager) ApplyDefault(child, manager);
    } else if (!first) {
      first = &child;
    }
  }
  return first ? BuildNode(*first, callback, manager, parent) : nullptr;
}

CControlUI* CDialogBuilder::BuildNode(const MarkupNode& node, IDialogBuilderCallback* callback,
                                      CPaintManagerUI* manager, CControlUI* parent) {
  // The kit's names are tried first, so the callback is asked only for names the kit does not
  // know.
  CControlUI* control = CreateKitControl(node.Name());
  if (!control && callback) control = callback->CreateControl(node.Name());
  if (!control) return nullptr;
  // The control is added before its attributes are set. If the parent has no Container interface
  // or refuses the control, the control is deleted and null is returned, so its whole subtree is
  // skipped.
  if (parent) {
    auto* container = static_cast<CContainerUI*>(parent->GetInterface(u"Container"));
    if (!container || !container->Add(control)) {
      delete control;
      return nullptr;
    }
    // Adding the control may already have given it a manager; the builder's manager is set only
    // when it did not.
    if (!control->GetManager() && manager) control->SetManager(manager, parent, true);
  } else if (manager) {
    control->SetManager(manager, nullptr, true);
  }
  if (manager) {
    if (const auto* defaults = manager->GetDefaultAttributes(node.Name())) {
      for (const auto& [name, value] : *defaults) control->SetAttribute(name, value);
    }
  }
  for (const MarkupAttribute& a : node.Attributes()) control->SetAttribute(LowerAscii(a.name), a.value);
  // A child that fails to build is dropped without notice, because the result is not checked.
  for (const MarkupNode& child : node.Children()) BuildNode(child, callback, manager, control);
  return control;
}

}  // namespace ui
