#pragma once
// A parsed XML text (Mini-XML) with the few reads the settings and the language file need:
// element and attribute names compared without regard to letter case, element text as UTF-8.
#include <cstddef>
#include <string>

struct _mxml_node_s;

class XmlDocument {
 public:
  using Node = _mxml_node_s*;

  XmlDocument() = default;
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // false when the text is not well-formed XML with a root element.
  bool Parse(const char* text, size_t length);
  Node Root() const { return root_; }

  // Child elements of a node in document order: FirstChild(node, name) then NextSibling(child, name);
  // a null name matches every element.
  static Node FirstChild(Node node, const char* name = nullptr);
  static Node NextSibling(Node node, const char* name = nullptr);
  static const char* Name(Node node);
  static bool NameIs(Node node, const char* name);
  // The element's text content with surrounding blanks removed.
  static std::string Text(Node node);
  // The value of the last attribute with this name, or null.
  static const char* Attribute(Node node, const char* name);

 private:
  Node top_ = nullptr;
  Node root_ = nullptr;
};
