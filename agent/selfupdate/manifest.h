// The update manifest: its record, JSON form, structural validation and the text helpers
// shared by the engine (hexadecimal digest test, URL test, lexical path cleaning, name
// sanitising).
//
// A Manifest is a plain value owned by its caller; nothing here changes one. Every function
// is pure and may run on any thread. Validation failures are engine errors
// (Failure::Kind::Engine); decoding failures are the JSON reader's, passed up
// (Failure::Kind::Passed) for the caller to word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "selfupdate/error.h"

namespace vorlane::selfupdate {

struct ManifestFile {
  std::string Path;          // relative to the install root, exactly as written
  std::string SHA256;        // 64 hexadecimal digits of either case
  std::string URL;           // http(s) URL, "file://" URL or local path
  int64_t Size = 0;          // 0 when not given
  bool SizePresent = false;  // "size" given and not null; never written
};

struct Manifest {
  std::string Version;
  std::string Channel;
  std::string Target;
  std::string Signature;            // HMAC-SHA256 of the canonical text, 64 hex digits
  std::vector<ManifestFile> Files;  // document order = staging and apply order
};

// Decoding hook of one "files" element: absent or null keys leave fields empty; "size" sets
// Size and SizePresent only when given and not null. A wrong JSON type (number for a
// string, fraction or text for "size") returns the reader's error and leaves `entry`
// unchanged. Keys match without regard to case; the last match wins.
[[nodiscard]] Outcome<void> UnmarshalManifestFile(const json::Record& raw, ManifestFile& entry);

// The most JSON values and object keys one manifest text may hold: room for tens of
// thousands of file entries, while what decoding costs stays a few times the text's size
// whatever its shape (a dense "[{},{},...]" costs some 50 bytes per 3-byte entry).
inline constexpr std::size_t kMaxManifestValues = std::size_t{1} << 18;

// Decodes a whole document (exactly one JSON value). A text of more than kMaxManifestValues
// values and keys is refused before anything is built, with the engine error
// "manifest holds more than 262144 JSON values and keys". The literal null gives an empty
// manifest; any other non-object, or a wrong type anywhere, fails with the reader's message
// (Kind::Passed). Callers that fetched the text word that as
// "manifest is not valid JSON: <message>". Running out of memory anywhere in the decode
// fails with outOfMemory() (isOutOfMemory() holds; never a reader's message), whatever was
// built so far freed without allocating; no exception leaves.
[[nodiscard]] Outcome<Manifest> decodeManifest(std::string_view text);

// The record in field order ("version", "channel", "target", "signature", "files"; entries
// "path", "sha256", "url", "size" with "size" always written), for the JSON writer. It is as
// large as the manifest: free it with json::release() where memory may be short. Running
// out of memory throws std::bad_alloc with nothing built left behind.
[[nodiscard]] json::Record manifestRecord(const Manifest& m);

// Structural validation; the first broken rule as an engine error, in this order:
// "manifest must be a JSON object" (m is null), "manifest missing a string 'version'",
// "manifest missing a non-empty 'files' list", then per entry: "file entry missing 'path'",
// "file entry %q missing a valid sha256", "file entry %q missing 'url'",
// "file entry has an unsafe path (traversal/absolute): %q", "duplicate path in manifest: %q".
// Two cleaned paths are duplicates when a Mac's file system takes them for one file
// (foldedName(), name_fold.h); when they differ in bytes, the message goes on with
// " (one file with %q where names ignore case and Unicode normalization, as on a Mac)",
// quoting the earlier entry's path. %q is text::quote(). Running out of memory
// fails with "validate manifest: cannot allocate memory" (isOutOfMemory()).
[[nodiscard]] Outcome<void> ValidateManifest(const Manifest* m);

// Exactly 64 ASCII hexadecimal digits of either case and nothing else.
[[nodiscard]] bool isSha256Hex(std::string_view s);

// True when `s` goes to the HTTP client: it starts with a scheme ("letter, then letters,
// digits, + . -, then ://") and does not start with the exact lower-case "file://".
[[nodiscard]] bool isURL(std::string_view s);

// Lexical cleaning with "/" as the only separator (runs of "/" collapse, "." elements go,
// ".." eats the element before it, leading ".." after a root "/" goes, no trailing "/",
// empty becomes "."). No trimming, no case folding, no file-system access.
[[nodiscard]] std::string normalizeRelPath(std::string_view rel);

// Replaces each character (code point, or invalid UTF-8 byte) other than ASCII letters,
// digits, "_", "." and "-" with one "_"; used for the version part of a staging name.
[[nodiscard]] std::string replaceUnsafeNameChars(std::string_view s);

}  // namespace vorlane::selfupdate
