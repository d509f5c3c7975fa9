#include "desktop/key_tables.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlane::desktop {
namespace {

class KeyTables : public ::testing::Test {
 protected:
  void SetUp() override { initKeyTables(); }
};

TEST_F(KeyTables, HoldEveryNameAndShiftedCharacter) {
  EXPECT_EQ(keyNameCount(), 88u);
  EXPECT_EQ(shiftedCharCount(), 21u);
  const std::pair<const char*, uint16_t> samples[] = {
      {"a", 0},          {"z", 6},          {"0", 29},   {"9", 25},
      {"\\", 42},        {"`", 50},         {"'", 39},   {"return", 36},
      {"enter", 36},     {"backspace", 51}, {"cmd", 55}, {"alt", 58},
      {"rightctrl", 62}, {"pagedown", 121}, {"f1", 122}, {"f12", 111},
  };
  for (const auto& [name, code] : samples) {
    EXPECT_EQ(keyCodeForName(name), code) << name;
  }
  // Lookups are exact: the callers trim and lower-case.
  for (const char* missing : {"A", "Cmd", " cmd", "plus", "f13", "fn", "keypad1", ""}) {
    EXPECT_FALSE(keyCodeForName(missing)) << missing;
  }
  EXPECT_EQ(baseOfShiftedChar(U'|'), U'\\');
  EXPECT_EQ(baseOfShiftedChar(U'~'), U'`');
  EXPECT_EQ(baseOfShiftedChar(U'"'), U'\'');
  EXPECT_FALSE(baseOfShiftedChar(U'1'));
}

TEST_F(KeyTables, ModifierCodesMatchTheirNames) {
  for (std::size_t i = 0; i < canonicalModifierNames.size(); ++i) {
    EXPECT_EQ(keyCodeForName(canonicalModifierNames[i]), canonicalModifierCodes[i]);
  }
}

TEST_F(KeyTables, CharKeycodeRules) {
  struct Case {
    char32_t r;
    bool ok;
    uint16_t code;
    bool shift;
  };
  const Case cases[] = {
      {U' ', true, 49, false},   {U'\t', true, 48, false},   {U'\n', true, 36, false},
      {U'\r', true, 36, false},  {U'a', true, 0, false},     {U'H', true, 4, true},
      {U'!', true, 18, true},    {U'?', true, 44, true},     {U'|', true, 42, true},
      {U'~', true, 50, true},    {U'7', true, 26, false},    {U';', true, 41, false},
      {U'`', true, 50, false},   {U'\\', true, 42, false},   {U'\0', false, 0, false},
      {0x00E9, false, 0, false}, {0x1F600, false, 0, false}, {0xFFFD, false, 0, false},
      {0x7F, false, 0, false},
  };
  for (const Case& c : cases) {
    CharKey k = charKeycode(c.r);
    EXPECT_EQ(k.ok, c.ok) << std::hex << uint32_t(c.r);
    if (c.ok) {
      EXPECT_EQ(k.code, c.code) << std::hex << uint32_t(c.r);
      EXPECT_EQ(k.shift, c.shift) << std::hex << uint32_t(c.r);
    }
  }
}

}  // namespace
}  // namespace vorlane::desktop
