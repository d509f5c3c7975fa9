#include "desktop/key_tables.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>

namespace vorlane::desktop {
namespace {

class KeyTables : public ::testing::Test {
 protected:
  void SetUp() override { initKeyTables(); }
};

TEST_F(KeyTables, HoldEveryNameAndShiftedCharacter) {
  EXPECT_EQ(keyNameCount(), 88u);
  EXPECT_EQ(shiftedCharCount(), 21u);
  // Every entry, by group, as the US ANSI layout numbers the keys.
  const std::pair<const char*, uint16_t> entries[] = {
      {"a", 0},
      {"b", 11},
      {"c", 8},
      {"d", 2},
      {"e", 14},
      {"f", 3},
      {"g", 5},
      {"h", 4},
      {"i", 34},
      {"j", 38},
      {"k", 40},
      {"l", 37},
      {"m", 46},
      {"n", 45},
      {"o", 31},
      {"p", 35},
      {"q", 12},
      {"r", 15},
      {"s", 1},
      {"t", 17},
      {"u", 32},
      {"v", 9},
      {"w", 13},
      {"x", 7},
      {"y", 16},
      {"z", 6},
      {"0", 29},
      {"1", 18},
      {"2", 19},
      {"3", 20},
      {"4", 21},
      {"5", 23},
      {"6", 22},
      {"7", 26},
      {"8", 28},
      {"9", 25},
      {"-", 27},
      {"=", 24},
      {"[", 33},
      {"]", 30},
      {"\\", 42},
      {";", 41},
      {"'", 39},
      {",", 43},
      {".", 47},
      {"/", 44},
      {"`", 50},
      {"return", 36},
      {"enter", 36},
      {"tab", 48},
      {"space", 49},
      {"delete", 51},
      {"backspace", 51},
      {"escape", 53},
      {"esc", 53},
      {"command", 55},
      {"cmd", 55},
      {"shift", 56},
      {"capslock", 57},
      {"option", 58},
      {"alt", 58},
      {"control", 59},
      {"ctrl", 59},
      {"rightshift", 60},
      {"rightoption", 61},
      {"rightalt", 61},
      {"rightcontrol", 62},
      {"rightctrl", 62},
      {"left", 123},
      {"right", 124},
      {"down", 125},
      {"up", 126},
      {"home", 115},
      {"end", 119},
      {"pageup", 116},
      {"pagedown", 121},
      {"f1", 122},
      {"f2", 120},
      {"f3", 99},
      {"f4", 118},
      {"f5", 96},
      {"f6", 97},
      {"f7", 98},
      {"f8", 100},
      {"f9", 101},
      {"f10", 109},
      {"f11", 103},
      {"f12", 111},
  };
  static_assert(std::size(entries) == 88);
  for (const auto& [name, code] : entries) {
    EXPECT_EQ(keyCodeForName(name), code) << name;
  }
  // Lookups are exact: the callers trim and lower-case.
  for (const char* missing : {"A", "Cmd", " cmd", "plus", "f13", "fn", "keypad1", ""}) {
    EXPECT_FALSE(keyCodeForName(missing)) << missing;
  }
  const std::pair<char32_t, char32_t> shifted[] = {
      {U'!', U'1'}, {U'@', U'2'}, {U'#', U'3'},  {U'$', U'4'}, {U'%', U'5'},  {U'^', U'6'},
      {U'&', U'7'}, {U'*', U'8'}, {U'(', U'9'},  {U')', U'0'}, {U'_', U'-'},  {U'+', U'='},
      {U'{', U'['}, {U'}', U']'}, {U'|', U'\\'}, {U':', U';'}, {U'"', U'\''}, {U'<', U','},
      {U'>', U'.'}, {U'?', U'/'}, {U'~', U'`'},
  };
  static_assert(std::size(shifted) == 21);
  for (const auto& [from, base] : shifted) {
    EXPECT_EQ(baseOfShiftedChar(from), base) << char(from);
  }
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
