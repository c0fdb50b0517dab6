/*
 * Checks how AppendBraceGuids picks GUIDs out of tool output. Only complete brace-enclosed
 * hexadecimal GUIDs, in either letter case, are appended, in the order they appear and with
 * duplicates kept. Symbolic names, unclosed or missing opening braces, wrong digit counts and
 * inner blanks yield nothing.
 */
#include "boot/tool_runners.h"

#include <gtest/gtest.h>

namespace {

// Parses a braced GUID for the expected lists, and fails the test if the text does not parse.
Guid G(const char16_t* text) {
  Guid g;
  EXPECT_TRUE(GuidFromString(text, &g));
  return g;
}

TEST(AppendBraceGuids, TakesOnlyHexadecimalGuidsInBraces) {
  const Guid a = G(u"{A1B2C3D4-0000-1111-2222-333344445555}");
  const Guid b = G(u"{9DEA862C-5CDD-4E70-ACC1-F32B344D4795}");
  struct Case {
    const char* output;
    std::vector<Guid> guids;
  } cases[] = {
      {"identifier              {a1b2c3d4-0000-1111-2222-333344445555}\n", {a}},
      {"identifier {A1B2C3D4-0000-1111-2222-333344445555}", {a}},     // either letter case
      {"identifier              {bootmgr}\ndevice {current}\n", {}},  // symbolic names
      {"{a1b2c3d4-0000-1111-2222-333344445555 then {9dea862c-5cdd-4e70-acc1-f32b344d4795}", {b}},
      {"} 9dea862c-5cdd-4e70-acc1-f32b344d4795}", {}},  // no opening brace
      {"{a1b2c3d4-0000-1111-2222-333344445555}{a1b2c3d4-0000-1111-2222-333344445555}", {a, a}},
      {"{a1b2c3d4-0000-1111-2222-33334444555}", {}},                             // one digit short
      {"{a1b2c3d4-0000-1111-2222-333344445555-0000000000000000000000000}", {}},  // hex, but no GUID
      {"{a1b2c3d4 0000-1111-2222-333344445555}", {}},                            // a blank inside
      {"device ramdisk=[C:]\\KEXOPE\\KEXOBoot.wim,{9dea862c-5cdd-4e70-acc1-f32b344d4795}", {b}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty list, so the result holds only what the text gave.
    std::vector<Guid> out;
    AppendBraceGuids(c.output, &out);
    EXPECT_EQ(out, c.guids) << c.output;
  }
  // Appends to what the list holds.
  std::vector<Guid> out{b};
  AppendBraceGuids("{a1b2c3d4-0000-1111-2222-333344445555}", &out);
  EXPECT_EQ(out, (std::vector<Guid>{b, a}));
}

}  // namespace
