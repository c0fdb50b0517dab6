#include "app/xml_document.h"

#include <mxml.h>
#include <string>

namespace {
// Mini-XML reports parse errors through a process-wide callback (printing by default) and, for
// some of them (a missing close tag), still returns a tree: the callback marks the parse failed.
thread_local bool t_parseFailed = false;
void NoteXmlError(const char*) { t_parseFailed = true; }

// XML names here are ASCII; other bytes compare as they are.
int CompareNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y || x == 0) return x - y;
  }
}
}  // namespace

XmlDocument::~XmlDocument() {
  if (top_ != nullptr) mxmlDelete(top_);
}

bool XmlDocument::Parse(const char* text, size_t length) {
  if (top_ != nullptr) mxmlDelete(top_);
  top_ = root_ = nullptr;
  if (text == nullptr) return false;
  mxmlSetErrorCallback(&NoteXmlError);
  t_parseFailed = false;
  std::string copy(text, length);  // Mini-XML reads up to a terminator
  // Parsing below a node of our own makes Mini-XML report a root element left open at the end.
  top_ = mxmlNewElement(MXML_NO_PARENT, "document");
  if (mxmlLoadString(top_, copy.c_str(), MXML_OPAQUE_CALLBACK) == nullptr || t_parseFailed) return false;
  // The declaration "<?xml ...?>" and comments are skipped; the first element is the root.
  Node node = FirstChild(top_);
  if (node == nullptr) return false;
  root_ = node;
  return true;
}

const char* XmlDocument::Name(Node node) { return node ? mxmlGetElement(node) : nullptr; }

bool XmlDocument::NameIs(Node node, const char* name) {
  const char* own = Name(node);
  return own != nullptr && name != nullptr && CompareNoCase(own, name) == 0;
}

static XmlDocument::Node NextElement(XmlDocument::Node node, const char* name) {
  for (; node != nullptr; node = mxmlGetNextSibling(node)) {
    if (mxmlGetType(node) != MXML_ELEMENT) continue;
    const char* own = mxmlGetElement(node);
    if (own == nullptr || own[0] == '!' || own[0] == '?') continue;  // comments, declarations
    if (name == nullptr || CompareNoCase(own, name) == 0) return node;
  }
  return nullptr;
}

XmlDocument::Node XmlDocument::FirstChild(Node node, const char* name) {
  return node ? NextElement(mxmlGetFirstChild(node), name) : nullptr;
}

XmlDocument::Node XmlDocument::NextSibling(Node node, const char* name) {
  return node ? NextElement(mxmlGetNextSibling(node), name) : nullptr;
}

std::string XmlDocument::Text(Node node) {
  std::string text;
  if (node == nullptr) return text;
  for (Node child = mxmlGetFirstChild(node); child != nullptr; child = mxmlGetNextSibling(child)) {
    if (mxmlGetType(child) == MXML_OPAQUE) {
      const char* part = mxmlGetOpaque(child);
      if (part) text += part;
    }
  }
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

const char* XmlDocument::Attribute(Node node, const char* name) {
  if (node == nullptr || name == nullptr) return nullptr;
  const char* found = nullptr;
  int count = mxmlElementGetAttrCount(node);
  for (int i = 0; i < count; ++i) {
    const char* attrName = nullptr;
    const char* value = mxmlElementGetAttrByIndex(node, i, &attrName);
    if (attrName != nullptr && CompareNoCase(attrName, name) == 0) found = value;
  }
  return found;
}
