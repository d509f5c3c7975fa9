#include "desktop/key_tables.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vorlane::desktop {
namespace {

struct KeyName {
  std::string_view name;
  uint16_t code;
};

// macOS virtual keycodes of the US ANSI layout. Several names share a key.
constexpr KeyName kKeyNames[] = {
    // Letters.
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
    // Digits.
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
    // Punctuation, named by the character itself.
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
    // Named keys.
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
    // Function keys.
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

// Shifted character of the US layout -> the character on the same key.
constexpr std::pair<char32_t, char32_t> kShiftedChars[] = {
    {U'!', U'1'}, {U'@', U'2'}, {U'#', U'3'},  {U'$', U'4'}, {U'%', U'5'},  {U'^', U'6'},
    {U'&', U'7'}, {U'*', U'8'}, {U'(', U'9'},  {U')', U'0'}, {U'_', U'-'},  {U'+', U'='},
    {U'{', U'['}, {U'}', U']'}, {U'|', U'\\'}, {U':', U';'}, {U'"', U'\''}, {U'<', U','},
    {U'>', U'.'}, {U'?', U'/'}, {U'~', U'`'},
};

// Written once under call_once, read without a lock afterwards.
std::map<std::string, uint16_t, std::less<>> g_keyNameToCode;
std::map<char32_t, char32_t> g_shiftedCharToKey;
std::once_flag g_keyNamesOnce;
std::once_flag g_shiftedOnce;

}  // namespace

void initKeyNameToCode() {
  std::call_once(g_keyNamesOnce, [] {
    for (const KeyName& k : kKeyNames) g_keyNameToCode.emplace(std::string(k.name), k.code);
  });
}

void initShiftedCharToKey() {
  std::call_once(g_shiftedOnce, [] {
    for (const auto& [shifted, base] : kShiftedChars) g_shiftedCharToKey.emplace(shifted, base);
  });
}

void initKeyTables() {
  initKeyNameToCode();
  initShiftedCharToKey();
}

std::optional<uint16_t> keyCodeForName(std::string_view name) {
  auto it = g_keyNameToCode.find(name);
  if (it == g_keyNameToCode.end()) return std::nullopt;
  return it->second;
}

std::optional<char32_t> baseOfShiftedChar(char32_t shifted) {
  auto it = g_shiftedCharToKey.find(shifted);
  if (it == g_shiftedCharToKey.end()) return std::nullopt;
  return it->second;
}

std::size_t keyNameCount() { return g_keyNameToCode.size(); }
std::size_t shiftedCharCount() { return g_shiftedCharToKey.size(); }

CharKey charKeycode(char32_t r) {
  auto byName = [](std::string_view name, bool shift) {
    std::optional<uint16_t> code = keyCodeForName(name);
    return code ? CharKey{*code, shift, true} : CharKey{};
  };
  auto oneChar = [](char32_t c) {
    // Every name of a single character in the table is ASCII.
    return c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string();
  };
  if (r == U' ') return byName("space", false);
  if (r == U'\t') return byName("tab", false);
  if (r == U'\n' || r == U'\r') return byName("return", false);
  if (r >= U'a' && r <= U'z') return byName(oneChar(r), false);
  if (r >= U'A' && r <= U'Z') return byName(oneChar(r - U'A' + U'a'), true);
  if (std::optional<char32_t> base = baseOfShiftedChar(r)) return byName(oneChar(*base), true);
  std::string name = oneChar(r);
  if (name.empty()) return CharKey{};
  return byName(name, false);
}

}  // namespace vorlane::desktop
