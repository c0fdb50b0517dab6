/*
 * Reads the configuration XML with Mini-XML into include and exclude pattern lists for the
 * Dependency and Addition sets and a boot image name, then answers per-path filter questions from
 * those lists. Load first resets the object, so a failed parse leaves it empty. A tree is dropped
 * if Mini-XML reported an error through its callback. Includes checks exclude patterns before
 * include patterns, so an exclusion always wins.
 */
#include "media/iso_config.h"

#include <mxml.h>

#include "base/wildcard_match.h"

namespace {

// Mini-XML reports some faults (such as a missing close tag) only through its error callback.
thread_local bool xmlErrorSeen = false;
void NoteXmlError(const char*) { xmlErrorSeen = true; }

// An element's value: its first child when that is a text word.
const char* FirstWord(mxml_node_t* element) {
  mxml_node_t* child = mxmlGetFirstChild(element);
  if (!child || mxmlGetType(child) != MXML_TEXT) return nullptr;
  return mxmlGetText(child, nullptr);
}

void CollectPatterns(mxml_node_t* tree, const char* setName, std::vector<std::string>& include,
                     std::vector<std::string>& exclude) {
  mxml_node_t* set = mxmlFindElement(tree, tree, setName, nullptr, nullptr, MXML_DESCEND);
  if (!set) return;
  // The walk is bounded by the set element, so Include and Exclude elements nested at any depth
  // inside it are collected.
  for (mxml_node_t* node = mxmlWalkNext(set, set, MXML_DESCEND); node; node = mxmlWalkNext(node, set, MXML_DESCEND)) {
    if (mxmlGetType(node) != MXML_ELEMENT) continue;
    const char* name = mxmlGetElement(node);
    std::vector<std::string>* target = nullptr;
    if (std::string_view(name) == "Include")
      target = &include;
    else if (std::string_view(name) == "Exclude")
      target = &exclude;
    if (!target) continue;
    if (const char* word = FirstWord(node)) target->emplace_back(word);
  }
}

bool Includes(const std::vector<std::string>& include, const std::vector<std::string>& exclude, const char* path) {
  if (!path) return false;
  // A malformed exclude pattern counts as a match (the file stays out); a malformed include pattern
  // includes nothing.
  for (const auto& p : exclude)
    if (WildcardMatch(p.c_str(), path) != 0) return false;
  for (const auto& p : include)
    if (WildcardMatch(p.c_str(), path) > 0) return true;
  // A path matched by no include pattern stays out, so an empty include list keeps every path out.
  return false;
}

}  // namespace

void IsoConfig::Load(const char* xml, size_t size) {
  *this = IsoConfig{};
  if (!xml || size == 0) return;
  // The copy supplies the terminating null that mxmlLoadString needs, since the given bytes need
  // not end in one.
  const std::string text(xml, size);
  // The flag is thread_local and outlives each call, so it must be cleared before every parse.
  xmlErrorSeen = false;
  mxmlSetErrorCallback(NoteXmlError);
  mxml_node_t* tree = mxmlLoadString(nullptr, text.c_str(), MXML_NO_CALLBACK);
  if (!tree) return;
  if (xmlErrorSeen) {
    mxmlDelete(tree);
    return;
  }
  CollectPatterns(tree, "Dependency", dependencyInclude, dependencyExclude);
  CollectPatterns(tree, "Addition", additionInclude, additionExclude);
  if (mxml_node_t* boot = mxmlFindElement(tree, tree, "BootImage", nullptr, nullptr, MXML_DESCEND))
    if (const char* word = FirstWord(boot)) BootImage = word;
  // Patterns may be filled even when valid stays false because BootImage was missing.
  valid = !BootImage.empty();
  mxmlDelete(tree);
}

bool IsoConfig::DependencyIncludes(const char* isoPath) const {
  return Includes(dependencyInclude, dependencyExclude, isoPath);
}

bool IsoConfig::AdditionIncludes(const char* isoPath) const {
  return Includes(additionInclude, additionExclude, isoPath);
}

bool SkipUnlessDependency(const char* isoPath, IsoConfig* config) {
  // Without a configuration every path is skipped.
  return !config || !config->DependencyIncludes(isoPath);
}

bool SkipUnlessAddition(const char* isoPath, IsoConfig* config) {
  return !config || !config->AdditionIncludes(isoPath);
}
