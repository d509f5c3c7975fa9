#include "selfupdate/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "selfupdate/name_fold_data.h"

namespace vorlane::selfupdate {
namespace {

const std::string kSha(64, 'a');

Manifest validManifest() {
  Manifest m;
  m.Version = "1.2.3";
  m.Channel = "stable";
  m.Target = "macos-arm64";
  m.Files = {{"bin/agent", kSha, "https://u.example/agent", 10, true},
             {"Resources/x", std::string(64, 'B'), "/srv/x", 0, true}};
  return m;
}

TEST(ManifestDecode, FieldsSizePresenceAndCaseInsensitiveKeys) {
  auto m = decodeManifest(R"({"VERSION":"1.0","Channel":"beta","target":"t","signature":"s",
    "extra":{"ignored":[1,2]},
    "Files":[{"PATH":"a","sha256":"h","URL":"u","size":7},
             {"path":"b"},
             {"path":"c","size":null},
             {"path":"d","size":0},
             null]})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Version, "1.0");
  EXPECT_EQ(m->Channel, "beta");
  EXPECT_EQ(m->Target, "t");
  EXPECT_EQ(m->Signature, "s");
  ASSERT_EQ(m->Files.size(), 5u);
  EXPECT_EQ(m->Files[0].Path, "a");
  EXPECT_EQ(m->Files[0].SHA256, "h");
  EXPECT_EQ(m->Files[0].URL, "u");
  EXPECT_EQ(m->Files[0].Size, 7);
  EXPECT_TRUE(m->Files[0].SizePresent);
  EXPECT_FALSE(m->Files[1].SizePresent);
  EXPECT_FALSE(m->Files[2].SizePresent);
  EXPECT_EQ(m->Files[3].Size, 0);
  EXPECT_TRUE(m->Files[3].SizePresent);
  EXPECT_EQ(m->Files[4].Path, "");  // a null entry decodes as an empty one
}

TEST(ManifestDecode, WrongTypesFailTheWholeDocumentAsReaderErrors) {
  const std::vector<std::string> bad = {
      "[]",
      "\"text\"",
      R"({"version":1})",
      R"({"files":{}})",
      R"({"files":[{"size":1.5}]})",
      R"({"files":[{"size":"5"}]})",
      R"({"files":[{"size":1e3}]})",
      R"({"files":[{"size":9223372036854775808}]})",
      R"({"files":[{"path":3}]})",
      R"({"files":[7]})",
      R"({"version":"1"} {})",
      "",
  };
  for (const std::string& doc : bad) {
    auto m = decodeManifest(doc);
    ASSERT_FALSE(m) << doc;
    EXPECT_FALSE(m.error().isEngine()) << doc;
    EXPECT_FALSE(m.error().message.empty()) << doc;
  }
  auto largest = decodeManifest(R"({"files":[{"size":9223372036854775807},{"size":-1}]})");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->Files[0].Size, INT64_MAX);
  EXPECT_EQ(largest->Files[1].Size, -1);
}

TEST(ManifestDecode, NullDocumentIsAnEmptyManifest) {
  auto m = decodeManifest("null");
  ASSERT_TRUE(m);
  auto valid = ValidateManifest(&*m);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message, "manifest missing a string 'version'");
  EXPECT_EQ(ValidateManifest(nullptr).error().message, "manifest must be a JSON object");
}

// A dense text ("[{},{},...]") would cost some 50 times its size to decode; past the value
// limit it is refused before anything is built. Punctuation inside strings, escaped quotes
// included, is text and does not count.
TEST(ManifestDecode, DenseManifestsAreRefusedBeforeDecoding) {
  // 5 counted tokens around the list, and 2 per empty entry but the last.
  auto dense = [](std::size_t entries) {
    std::string text = R"({"version":"1","files":[)";
    for (std::size_t i = 0; i + 1 < entries; ++i) text += "{},";
    return text + "{}]}";
  };
  const std::size_t fits = (kMaxManifestValues - 6) / 2;
  auto m = decodeManifest(dense(fits));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Files.size(), fits);
  auto refused = decodeManifest(dense(fits + 1));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isEngine());
  EXPECT_EQ(refused.error().message, "manifest holds more than 262144 JSON values and keys");

  std::string punctuation;
  for (std::size_t i = 0; i < kMaxManifestValues; ++i) punctuation += R"(,[{:\")";
  auto text = decodeManifest(R"({"version":")" + punctuation + R"(","files":[{}]})");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->Version.size(), punctuation.size() - kMaxManifestValues);
}

TEST(ManifestDecode, HookLeavesEntryUnchangedOnFailure) {
  ManifestFile entry{"keep", kSha, "u", 3, true};
  auto raw = json::parse(R"({"path":"new","size":"x"})");
  ASSERT_TRUE(raw);
  EXPECT_FALSE(UnmarshalManifestFile(*raw, entry));
  EXPECT_EQ(entry.Path, "keep");
  // A later absent size keeps what an earlier decode set.
  raw = json::parse(R"({"path":"new"})");
  ASSERT_TRUE(UnmarshalManifestFile(*raw, entry));
  EXPECT_EQ(entry.Path, "new");
  EXPECT_EQ(entry.Size, 3);
  EXPECT_TRUE(entry.SizePresent);
}

TEST(ManifestEncode, FieldOrderAndRoundTrip) {
  Manifest m = validManifest();
  m.Files[1].SizePresent = false;
  auto text = json::encode(manifestRecord(m));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":"1.2.3","channel":"stable","target":"macos-arm64","signature":"",)"
                   R"("files":[{"path":"bin/agent","sha256":")" +
                       kSha + R"(","url":"https://u.example/agent","size":10},)" +
                       R"({"path":"Resources/x","sha256":")" + std::string(64, 'B') +
                       R"(","url":"/srv/x","size":0}]})");
  auto back = decodeManifest(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Files[1].SizePresent);
}

struct ValidationCase {
  const char* name;
  std::function<void(Manifest&)> change;
  std::string message;  // empty: valid
};

TEST(ValidateManifest, RulesInOrderWithTheirMessages) {
  const std::vector<ValidationCase> cases = {
      {"valid", [](Manifest&) {}, ""},
      {"blank version", [](Manifest& m) { m.Version = "   "; },
       "manifest missing a string 'version'"},
      {"unicode blank version", [](Manifest& m) { m.Version = "\u00a0\u2003"; },
       "manifest missing a string 'version'"},
      {"padded version passes", [](Manifest& m) { m.Version = " 1.0 "; }, ""},
      {"version before files",
       [](Manifest& m) {
         m.Version = "";
         m.Files.clear();
       },
       "manifest missing a string 'version'"},
      {"no files", [](Manifest& m) { m.Files.clear(); },
       "manifest missing a non-empty 'files' list"},
      {"blank path", [](Manifest& m) { m.Files[0].Path = " \t"; }, "file entry missing 'path'"},
      {"path before sha",
       [](Manifest& m) {
         m.Files[0].Path = "";
         m.Files[0].SHA256 = "";
       },
       "file entry missing 'path'"},
      {"sha 63", [](Manifest& m) { m.Files[0].SHA256 = std::string(63, 'a'); },
       "file entry \"bin/agent\" missing a valid sha256"},
      {"sha 65", [](Manifest& m) { m.Files[0].SHA256 = std::string(65, 'a'); },
       "file entry \"bin/agent\" missing a valid sha256"},
      {"sha 0x", [](Manifest& m) { m.Files[0].SHA256 = "0x" + std::string(62, 'a'); },
       "file entry \"bin/agent\" missing a valid sha256"},
      {"sha trailing space", [](Manifest& m) { m.Files[0].SHA256 = std::string(63, 'a') + " "; },
       "file entry \"bin/agent\" missing a valid sha256"},
      {"sha trailing newline", [](Manifest& m) { m.Files[0].SHA256 = kSha + "\n"; },
       "file entry \"bin/agent\" missing a valid sha256"},
      {"sha non-hex", [](Manifest& m) { m.Files[0].SHA256 = std::string(63, 'a') + "g"; },
       "file entry \"bin/agent\" missing a valid sha256"},
      {"sha before url",
       [](Manifest& m) {
         m.Files[0].SHA256 = "";
         m.Files[0].URL = "";
       },
       "file entry \"bin/agent\" missing a valid sha256"},
      {"blank url", [](Manifest& m) { m.Files[0].URL = "  "; },
       "file entry \"bin/agent\" missing 'url'"},
      {"url before unsafe",
       [](Manifest& m) {
         m.Files[0].Path = "../x";
         m.Files[0].URL = "";
       },
       "file entry \"../x\" missing 'url'"},
      {"tab quoted",
       [](Manifest& m) {
         m.Files[0].Path = "a\tb";
         m.Files[0].URL = "";
       },
       "file entry \"a\\tb\" missing 'url'"},
      {"first broken entry decides",
       [](Manifest& m) {
         m.Files[0].SHA256 = "x";
         m.Files[1].Path = "";
       },
       "file entry \"bin/agent\" missing a valid sha256"},
      {"duplicate a//b",
       [](Manifest& m) {
         m.Files[0].Path = "a/b";
         m.Files[1].Path = "a//b";
       },
       "duplicate path in manifest: \"a//b\""},
      {"duplicate a/./b",
       [](Manifest& m) {
         m.Files[0].Path = "a/b";
         m.Files[1].Path = "a/./b";
       },
       "duplicate path in manifest: \"a/./b\""},
      {"case differs",
       [](Manifest& m) {
         m.Files[0].Path = "Data.bin";
         m.Files[1].Path = "./data.bin";
       },
       "duplicate path in manifest: \"./data.bin\" (one file with \"Data.bin\" where names "
       "ignore case and Unicode normalization, as on a Mac)"},
      {"leading space is a name", [](Manifest& m) { m.Files[0].Path = " x"; }, ""},
      {"dot inside", [](Manifest& m) { m.Files[0].Path = "a/./b"; }, ""},
      {"two dots inside a name", [](Manifest& m) { m.Files[0].Path = "a/..b"; }, ""},
  };
  for (const ValidationCase& c : cases) {
    Manifest m = validManifest();
    c.change(m);
    Manifest before = m;
    auto result = ValidateManifest(&m);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().isEngine()) << c.name;
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
    EXPECT_EQ(m.Files.size(), before.Files.size()) << c.name;
  }
}

// A Mac's default file system finds a name regardless of case and Unicode normalization:
// two entries it takes for one file are duplicates, whichever way they differ.
TEST(ValidateManifest, NamesAMacTakesForOneFileAreDuplicates) {
  const struct {
    std::string first, second;
    bool duplicate;
  } cases[] = {
      {"Data.bin", "data.bin", true},
      {"Lib/Core.dylib", "lib/CORE.dylib", true},          // folders fold too
      {"caf\u00e9", "cafe\u0301", true},                   // precomposed and decomposed
      {"CAF\u00c9", "cafe\u0301", true},                   // case and normalization at once
      {"stra\u00dfe", "STRASSE", true},                    // full folding: sharp s is "ss"
      {"\ufb01le", "FILE", true},                          // the "fi" ligature
      {"\u212a", "k", true},                               // Kelvin sign
      {"\u03c2", "\u03a3", true},                          // final and capital sigma
      {"\u1f88", "\u1f00\u03b9", true},                    // folding composes, NFD again
      {"\u03b1\u0345\u0313", "\u03b1\u0313\u03b9", true},  // marks ordered before folding
      {"a\u0301\u0323", "A\u0323\u0301", true},            // canonical order of marks
      {"\ud55c", "\u1112\u1161\u11ab", true},              // Hangul syllable and its jamo
      {"\xff-A", "\xff-a", true},                          // invalid bytes match themselves
      {"a", "b", false},
      {"\u0131", "i", false},  // dotless i folds to itself
      {"\u0130", "i", false},  // dotted capital I folds to i and a combining dot
      {"e\u0301", "e", false},
      {"a\u0301\u0301", "a\u0301", false},
      {"\xff", "\xfe", false},
      {"\xc3", "\u00c3", false},
      {"ab/c", "a/bc", false},            // folder levels stay apart
      {"\u00e9b/c", "\u00c9/bC", false},  // also where names are folded
      // Longer than any name a Mac takes, so never a file there: kept as it is.
      {std::string(1025, 'A'), std::string(1025, 'a'), false},
  };
  for (const auto& c : cases) {
    Manifest m = validManifest();
    m.Files[0].Path = c.first;
    m.Files[1].Path = c.second;
    auto result = ValidateManifest(&m);
    const std::string pair = text::quote(c.first) + " and " + text::quote(c.second);
    if (!c.duplicate) {
      EXPECT_TRUE(result) << pair << ": " << result.error().message;
      continue;
    }
    ASSERT_FALSE(result) << pair;
    EXPECT_EQ(result.error().message, "duplicate path in manifest: " + text::quote(c.second) +
                                          " (one file with " + text::quote(c.first) +
                                          " where names ignore case and Unicode "
                                          "normalization, as on a Mac)")
        << pair;
  }
}

// The tables are generated for one Unicode version; another Python's database would make
// other ones, which the generator refuses.
TEST(ValidateManifest, NameFoldingTablesAreOfUnicode14) {
  EXPECT_EQ(unicode::unicodeVersion(), "14.0.0");
}

TEST(ValidateManifest, UnsafePaths) {
  for (const std::string path :
       {"../x", "..x", ".", "./", "a/..", "/abs", "c:file", "a/../../x", "..", "//x", "x/../..y"}) {
    Manifest m = validManifest();
    m.Files[0].Path = path;
    auto result = ValidateManifest(&m);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().message,
              "file entry has an unsafe path (traversal/absolute): \"" + path + "\"")
        << path;
  }
}

// A path of any length is quoted only up to 256 bytes as JSON writes them, then marked with
// its length: the refusal of a 4 MiB path of "<" shows 42 of them (six bytes each once
// escaped), not 24 MiB.
TEST(ValidateManifest, MessagesQuoteAtMostTheFirst256BytesOfAPath) {
  const std::string huge(4 << 20, '<');
  const std::string shown = "\"" + huge.substr(0, 42) + "\"... (cut from 4194304 bytes)";
  const std::vector<ValidationCase> cases = {
      {"sha",
       [&](Manifest& m) {
         m.Files[0] = {huge, "", "u", 1, true};
       },
       "file entry " + shown + " missing a valid sha256"},
      {"url",
       [&](Manifest& m) {
         m.Files[0] = {huge, kSha, "", 1, true};
       },
       "file entry " + shown + " missing 'url'"},
      {"unsafe",
       [&](Manifest& m) {
         m.Files[0] = {"/" + huge.substr(1), kSha, "u", 1, true};
       },
       "file entry has an unsafe path (traversal/absolute): \"/" + huge.substr(0, 42) +
           "\"... (cut from 4194304 bytes)"},
      {"duplicate",
       [&](Manifest& m) {
         m.Files = {{huge, kSha, "u", 1, true}, m.Files[0]};
         m.Files[1].Path = huge;
       },
       "duplicate path in manifest: " + shown},
  };
  for (const ValidationCase& c : cases) {
    Manifest m = validManifest();
    c.change(m);
    auto result = ValidateManifest(&m);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

// The OS would read such a path only up to the NUL, so it is unsafe wherever the byte sits,
// even where cleaning would drop the part that holds it; the message escapes the byte.
TEST(ValidateManifest, PathsHoldingANulByteAreUnsafe) {
  using namespace std::string_literals;
  struct Case {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"bin/agent\0evil"s, R"("bin/agent\x00evil")"},
      {"\0"s, R"("\x00")"},
      {"bin/\0/../agent"s, R"("bin/\x00/../agent")"},
      {"bin/agent\0"s, R"("bin/agent\x00")"},
  };
  for (const Case& c : cases) {
    Manifest m = validManifest();
    m.Files[1].Path = c.path;
    auto result = ValidateManifest(&m);
    ASSERT_FALSE(result) << c.quoted;
    EXPECT_TRUE(result.error().isEngine());
    EXPECT_EQ(result.error().message,
              "file entry has an unsafe path (traversal/absolute): " + c.quoted);
  }
  // Two entries that the OS would see as one are refused before the duplicate rule.
  Manifest twins = validManifest();
  twins.Files = {{"bin/a\0x"s, kSha, "/srv/a", 1, true}, {"bin/a\0y"s, kSha, "/srv/b", 1, true}};
  auto result = ValidateManifest(&twins);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            R"(file entry has an unsafe path (traversal/absolute): "bin/a\x00x")");
}

TEST(ManifestText, NormalizeRelPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a//b/./c/", "a/b/c"}, {"a/../b", "b"},    {"a/..", "."}, {"a/../../b", "../b"},
      {"/../x", "/x"},        {"", "."},          {"./", "."},   {"a\\b", "a\\b"},
      {" a ", " a "},         {"..x/y", "..x/y"}, {"///", "/"},  {"a/b/../../..", ".."},
      {"A/B", "A/B"},         {"x/./../y/", "y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeRelPath(in), out) << in;
}

TEST(ManifestText, IsURL) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://h/x", true},  {"https://h/x", true}, {"FILE:///x", true}, {"ftp://h/x", true},
      {"a+b.c-d://x", true}, {"file:///x", false},  {"file://x", false}, {"file:/x", false},
      {"", false},           {" http://h", false},  {"/srv/x", false},   {"1http://h", false},
      {"http:/h", false},    {"ht_tp://h", false},  {"h://", true},      {"://x", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(isURL(in), want) << in;
}

TEST(ManifestText, Sha256HexAndUnsafeNames) {
  EXPECT_TRUE(isSha256Hex(std::string(64, 'F')));
  EXPECT_FALSE(isSha256Hex(std::string(64, 'F') + "\n"));
  EXPECT_FALSE(isSha256Hex(""));
  EXPECT_EQ(replaceUnsafeNameChars("1.2.3-rc_1"), "1.2.3-rc_1");
  EXPECT_EQ(replaceUnsafeNameChars("1/2 é+x"), "1_2___x");  // é is one character
  EXPECT_EQ(replaceUnsafeNameChars(std::string("a\xff"
                                               "b")),
            "a_b");
  EXPECT_EQ(replaceUnsafeNameChars("../x"), ".._x");
}

// The limit itself is allowed: exactly 262,144 values and keys decode, one more is refused.
TEST(ManifestDecode, ExactlyTheValueLimitIsDecoded) {
  // 6 counted tokens around the list, 2 per empty entry but the last, whose tail is
  // counted too.
  auto dense = [](std::size_t entries, std::string_view last) {
    std::string text = R"({"version":"1","files":[)";
    for (std::size_t i = 0; i + 1 < entries; ++i) text += "{},";
    return text + std::string(last) + "]}";
  };
  const std::size_t entries = (kMaxManifestValues - 6) / 2;
  ASSERT_EQ(2 * entries + 6, kMaxManifestValues);
  auto atLimit = decodeManifest(dense(entries, R"({"a":0})"));
  ASSERT_TRUE(atLimit) << atLimit.error().message;
  EXPECT_EQ(atLimit->Files.size(), entries);
  auto over = decodeManifest(dense(entries, R"({"a":[0]})"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "manifest holds more than 262144 JSON values and keys");
}

}  // namespace
}  // namespace vorlane::selfupdate
