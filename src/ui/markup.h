#pragma once
// The kit's markup reader: an XML file of the skin parsed once (with Mini-XML) into
// a small tree of elements and attributes that can be walked many times.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

struct MarkupAttribute {
  std::u16string name;
  std::u16string value;
};

class MarkupNode {
 public:
  const std::u16string& Name() const { return name_; }
  const std::vector<MarkupAttribute>& Attributes() const { return attributes_; }
  const std::vector<MarkupNode>& Children() const { return children_; }
  // The last value of the named attribute (names compared without regard to ASCII
  // letter case), or null.
  const std::u16string* FindAttribute(std::u16string_view name) const;
  // Text content of the element (its text words joined by single blanks).
  const std::u16string& Text() const { return text_; }

 private:
  friend class CMarkup;
  friend class MarkupConverter;
  std::u16string name_;
  std::u16string text_;
  std::vector<MarkupAttribute> attributes_;
  std::vector<MarkupNode> children_;
};

class CMarkup {
 public:
  // Parses UTF-8 XML (a byte-order mark is skipped). False, and no root, when the
  // text is not well-formed or has no element.
  bool Load(std::string_view xml);
  // Reads the file from the kit's skin and parses it.
  bool LoadFromSkin(std::string_view relativePath);
  bool IsValid() const { return root_ != nullptr; }
  const MarkupNode* Root() const { return root_.get(); }
  void Release() { root_.reset(); }

 private:
  std::unique_ptr<MarkupNode> root_;
};

}  // namespace ui
