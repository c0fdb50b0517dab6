/*
 * Parses UTF-8 XML text with Mini-XML into a MarkupNode tree and then frees the Mini-XML tree, so
 * only the converted copy is kept. Load parses under a temporary holder element and takes its
 * first real element as the root, which is converted recursively. Elements whose names start with
 * "?" or "!" are skipped. Names, values and text become UTF-16, and an element's text pieces are
 * joined with their blanks collapsed. LoadFromSkin reads the file's bytes and hands them to Load.
 */
#include "ui/markup.h"

#include <mxml.h>

#include "ui/skin_source.h"
#include "ui/ui_text.h"

namespace ui {

namespace {

// Drops Mini-XML's error messages; the only sign of a failure is Load's return value.
void QuietErrors(const char*) {}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Leading blanks are dropped because `out` is still empty, and a blank is only written before the
// next non-blank. So "  a \n  b  " becomes "a b".
std::u16string Collapse(const std::u16string& s) {
  std::u16string out;
  bool pendingBlank = false;
  for (char16_t c : s) {
    if (IsBlank(c)) {
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out += u' ';
      pendingBlank = false;
      out += c;
    }
  }
  return out;
}

bool IsDeclaration(const char* name) { return name && (name[0] == '?' || name[0] == '!'); }

}  // namespace

const std::u16string* MarkupNode::FindAttribute(std::u16string_view name) const {
  const std::u16string* found = nullptr;
  for (const MarkupAttribute& a : attributes_) {
    // The scan goes on past a match, so when a name repeats, the last value wins.
    if (EqualsNoCase(a.name, name)) found = &a.value;
  }
  return found;
}

class MarkupConverter {
 public:
  static void Convert(mxml_node_t* element, MarkupNode* out) {
    out->name_ = FromUtf8(mxmlGetElement(element));
    int count = mxmlElementGetAttrCount(element);
    for (int i = 0; i < count; ++i) {
      const char* name = nullptr;
      const char* value = mxmlElementGetAttrByIndex(element, i, &name);
      if (!name) continue;
      out->attributes_.push_back({FromUtf8(name), FromUtf8(value ? value : "")});
    }
    std::u16string text;
    for (mxml_node_t* c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
      switch (mxmlGetType(c)) {
        case MXML_ELEMENT:
          if (!IsDeclaration(mxmlGetElement(c))) {
            out->children_.emplace_back();
            Convert(c, &out->children_.back());
          }
          break;
        // With MXML_OPAQUE_CALLBACK, text runs arrive as opaque nodes. All runs of the element,
        // including those between child elements, are concatenated before collapsing.
        case MXML_OPAQUE:
          if (const char* o = mxmlGetOpaque(c)) text += FromUtf8(o);
          break;
        default:
          break;
      }
    }
    out->text_ = Collapse(text);
  }
};

bool CMarkup::Load(std::string_view xml) {
  root_.reset();
  // A UTF-8 byte-order mark is removed before parsing.
  if (xml.size() >= 3 && static_cast<unsigned char>(xml[0]) == 0xEF && static_cast<unsigned char>(xml[1]) == 0xBB &&
      static_cast<unsigned char>(xml[2]) == 0xBF) {
    xml.remove_prefix(3);
  }
  std::string text(xml);  // Mini-XML wants a terminated string
  // An embedded NUL would silently cut the text short at c_str(), so such input is rejected.
  if (text.find('\0') != std::string::npos) return false;
  mxmlSetErrorCallback(QuietErrors);
  // The holder's children are the top-level nodes, such as declarations and the root, so they can
  // be scanned for the first real element.
  mxml_node_t* holder = mxmlNewElement(MXML_NO_PARENT, "holder");
  if (!holder) return false;
  mxml_node_t* loaded = mxmlLoadString(holder, text.c_str(), MXML_OPAQUE_CALLBACK);
  bool ok = false;
  if (loaded) {
    for (mxml_node_t* c = mxmlGetFirstChild(holder); c; c = mxmlGetNextSibling(c)) {
      if (mxmlGetType(c) == MXML_ELEMENT && !IsDeclaration(mxmlGetElement(c))) {
        root_ = std::make_unique<MarkupNode>();
        MarkupConverter::Convert(c, root_.get());
        ok = true;
        break;
      }
    }
  }
  // Deleting the holder frees the whole Mini-XML tree; root_ holds its own converted copy.
  mxmlDelete(holder);
  return ok;
}

bool CMarkup::LoadFromSkin(std::string_view relativePath) {
  // Cleared first so that a failed file read leaves no earlier root behind.
  root_.reset();
  std::string bytes;
  if (!ReadSkinFile(relativePath, &bytes)) return false;
  return Load(bytes);
}

}  // namespace ui
