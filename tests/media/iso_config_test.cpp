/*
 * Tests that IsoConfig reads an XML document into a BootImage and two pattern sets, Dependency and
 * Addition, each with include and exclude lists. Loaded builds a config from a string's bytes, and
 * the tests check the parsed fields directly. The pattern tests check that a path counts only when
 * an include matches and no exclude does, and that the SkipUnless functions answer the opposite.
 * Other tests cover malformed patterns and documents that leave the config invalid.
 */
#include "media/iso_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

IsoConfig Loaded(const std::string& xml) {
  IsoConfig c;
  c.Load(xml.data(), xml.size());
  return c;
}

// Covers loader edge cases: words after the BootImage path, a second BootImage, an Include nested
// in Group, and an empty Include.
const char kConfig[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Config>
  <BootImage>/sources/boot.wim trailing words</BootImage>
  <Dependency>
    <Include>/bootmgr</Include>
    <Group><Include>/boot/*</Include></Group>
    <Exclude>/boot/fonts/*</Exclude>
  </Dependency>
  <Addition>
    <Include>/tools/*.exe</Include>
    <Include>/both/*</Include>
    <Exclude>/both/secret*</Exclude>
    <Include></Include>
  </Addition>
  <BootImage>/second.wim</BootImage>
</Config>)";

TEST(IsoConfig, LoadsPatternsPerSetInDocumentOrder) {
  IsoConfig c = Loaded(kConfig);
  EXPECT_TRUE(c.valid);
  // Only the first BootImage counts, and its text stops at the space, so neither "trailing words"
  // nor "/second.wim" appears.
  EXPECT_EQ(c.BootImage, "/sources/boot.wim");
  // The Include inside Group is collected in document order, and the empty Include adds nothing to
  // additionInclude.
  EXPECT_EQ(c.dependencyInclude, (std::vector<std::string>{"/bootmgr", "/boot/*"}));
  EXPECT_EQ(c.dependencyExclude, (std::vector<std::string>{"/boot/fonts/*"}));
  EXPECT_EQ(c.additionInclude, (std::vector<std::string>{"/tools/*.exe", "/both/*"}));
  EXPECT_EQ(c.additionExclude, (std::vector<std::string>{"/both/secret*"}));
}

TEST(IsoConfig, IncludeTests) {
  IsoConfig c = Loaded(kConfig);
  struct Case {
    const char* path;
    bool dependency;
    bool addition;
  } cases[] = {
      {"/bootmgr", true, false},     {"/boot/bcd", true, false},  {"/boot/fonts/a.ttf", false, false},
      {"/tools/x.exe", false, true}, {"/both/file", false, true}, {"/both/secret.txt", false, false},
      {"/elsewhere", false, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.DependencyIncludes(k.path), k.dependency) << k.path;
    EXPECT_EQ(c.AdditionIncludes(k.path), k.addition) << k.path;
    EXPECT_EQ(SkipUnlessDependency(k.path, &c), !k.dependency) << k.path;
    EXPECT_EQ(SkipUnlessAddition(k.path, &c), !k.addition) << k.path;
  }
  EXPECT_FALSE(c.DependencyIncludes(nullptr));
  // With no config, every path is skipped, even one the loaded config includes.
  EXPECT_TRUE(SkipUnlessDependency("/bootmgr", nullptr));
  EXPECT_TRUE(SkipUnlessAddition("/tools/x.exe", nullptr));
}

TEST(IsoConfig, MalformedPatterns) {
  IsoConfig c;
  c.BootImage = "/x.wim";
  c.valid = true;
  // "/a[" has an unclosed bracket.
  c.dependencyInclude = {"/a[", "/keep"};
  EXPECT_FALSE(c.DependencyIncludes("/anything")) << "a malformed include includes nothing";
  EXPECT_TRUE(c.DependencyIncludes("/keep"));
  c.dependencyExclude = {"/k["};
  EXPECT_FALSE(c.DependencyIncludes("/keep")) << "a malformed exclude keeps everything out";
}

TEST(IsoConfig, WhatDoesNotLoadStaysEmpty) {
  struct Case {
    const char* what;
    std::string xml;
  } cases[] = {
      {"not XML", "this is not xml <"},
      {"no BootImage", "<Config><Dependency><Include>/a</Include></Dependency></Config>"},
      {"empty BootImage", "<Config><BootImage></BootImage></Config>"},
      {"empty file", ""},
  };
  // Each case must leave valid false and BootImage empty.
  for (const auto& k : cases) {
    IsoConfig c = Loaded(k.xml);
    EXPECT_FALSE(c.valid) << k.what;
    EXPECT_TRUE(c.BootImage.empty()) << k.what;
  }
  IsoConfig c = Loaded("<Config><Dependency><Include>/a</Include></Dependency></Config>");
  EXPECT_EQ(c.dependencyInclude.size(), 1u) << "patterns load even without a BootImage";
}

}  // namespace
