#include "selfupdate/manifest.h"

#include <map>
#include <new>

#include "base/text.h"
#include "selfupdate/name_fold.h"

namespace vorlane::selfupdate {

namespace {

bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Outcome<void> readStringField(const json::Record& object, std::string_view field,
                              std::string& out) {
  if (auto read = json::readString(json::find(object, field), field, out); !read) {
    return passedError(read.error());
  }
  return {};
}

// An upper bound on the values and keys the reader would build from `text`: outside
// strings, every value but the first follows "[", "," or ":", and every key follows "{" or
// ",". Strings are skipped as the reader reads them (a backslash escapes the next byte), so
// the bound holds for whatever prefix the reader accepts before failing, too.
std::size_t valuesAndKeysAtMost(std::string_view text) {
  std::size_t count = 1;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{' || c == ',' || c == ':') {
      ++count;
    }
  }
  return count;
}

}  // namespace

Outcome<void> UnmarshalManifestFile(const json::Record& raw, ManifestFile& entry) {
  if (raw.is_null()) return {};  // a null element decodes as an empty entry
  if (!raw.is_object()) {
    return passedError(std::string("cannot decode ") + json::typeName(raw, "object") +
                       " into a file entry");
  }
  std::string path, sha, url;
  int64_t size = 0;
  if (auto r = readStringField(raw, "path", path); !r) return r;
  if (auto r = readStringField(raw, "sha256", sha); !r) return r;
  if (auto r = readStringField(raw, "url", url); !r) return r;
  const json::Record* sizeValue = json::find(raw, "size");
  bool sizePresent = sizeValue != nullptr && !sizeValue->is_null();
  if (auto read = json::readInt64(sizeValue, "size", size); !read) return passedError(read.error());
  entry.Path = std::move(path);
  entry.SHA256 = std::move(sha);
  entry.URL = std::move(url);
  if (sizePresent) {
    entry.Size = size;
    entry.SizePresent = true;
  }
  return {};
}

namespace {

// The manifest bound from a parsed document; running out of memory throws.
Outcome<Manifest> bindManifest(const json::Record& doc) {
  Manifest m;
  if (doc.is_null()) return m;
  if (!doc.is_object()) {
    return passedError(std::string("cannot decode ") + json::typeName(doc, "object") +
                       " into a manifest object");
  }
  if (auto r = readStringField(doc, "version", m.Version); !r) return forward(r.error());
  if (auto r = readStringField(doc, "channel", m.Channel); !r) return forward(r.error());
  if (auto r = readStringField(doc, "target", m.Target); !r) return forward(r.error());
  if (auto r = readStringField(doc, "signature", m.Signature); !r) return forward(r.error());
  const json::Record* files = json::find(doc, "files");
  if (files != nullptr && !files->is_null()) {
    if (!files->is_array()) {
      return passedError(std::string("cannot decode ") + json::typeName(*files, "object") +
                         " into field files of type list");
    }
    m.Files.reserve(files->size());
    for (const json::Record& element : *files) {
      ManifestFile entry;
      if (auto r = UnmarshalManifestFile(element, entry); !r) return forward(r.error());
      m.Files.push_back(std::move(entry));
    }
  }
  return m;
}

Outcome<Manifest> decodeDocument(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return passedError(doc.error());
  // However binding ends, the document is freed without allocating.
  json::ReleaseOnExit release(*doc);
  return bindManifest(*doc);
}

}  // namespace

Outcome<Manifest> decodeManifest(std::string_view text) {
  try {
    if (valuesAndKeysAtMost(text) > kMaxManifestValues) {
      return engineError("manifest holds more than " + std::to_string(kMaxManifestValues) +
                         " JSON values and keys");
    }
    return decodeDocument(text);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

json::Record manifestRecord(const Manifest& m) {
  // Built in place into reserved room, so that running out of memory part-way frees what was
  // built leaves first (json::makeObject()) instead of through the library's destructor.
  return json::makeObject<json::Record>([&](json::Record& out) {
    out.get_ref<json::Record::object_t&>().reserve(5);
    out["version"] = m.Version;
    out["channel"] = m.Channel;
    out["target"] = m.Target;
    out["signature"] = m.Signature;
    json::Record& files = out["files"];
    files = json::Record::array();
    files.get_ref<json::Record::array_t&>().reserve(m.Files.size());
    for (const ManifestFile& f : m.Files) {
      files.push_back(json::Record::object());
      json::Record& entry = files.back();
      entry.get_ref<json::Record::object_t&>().reserve(4);
      entry["path"] = f.Path;
      entry["sha256"] = f.SHA256;
      entry["url"] = f.URL;
      entry["size"] = f.Size;
    }
  });
}

namespace {

Outcome<void> validate(const Manifest* m) {
  if (m == nullptr) return engineError("manifest must be a JSON object");
  if (text::trim(m->Version).empty()) return engineError("manifest missing a string 'version'");
  if (m->Files.empty()) return engineError("manifest missing a non-empty 'files' list");
  // Keyed by the name a Mac's file system finds the file under: two entries it would take
  // for one file would have apply back that file up twice, the second time over the first
  // backup with what the first entry swapped in.
  std::map<std::string, const ManifestFile*> seen;
  for (const ManifestFile& f : m->Files) {
    if (text::trim(f.Path).empty()) return engineError("file entry missing 'path'");
    if (!isSha256Hex(f.SHA256)) {
      return engineError("file entry " + text::quote(f.Path) + " missing a valid sha256");
    }
    if (text::trim(f.URL).empty()) {
      return engineError("file entry " + text::quote(f.Path) + " missing 'url'");
    }
    std::string clean = normalizeRelPath(f.Path);
    // Any cleaned path starting with ".." is refused, so a top-level "..name" goes too. A
    // NUL byte would cut the path short at the OS, so two entries could name one file.
    bool unsafe = clean == "." || clean.empty() || clean.starts_with("..") ||
                  clean.starts_with("/") || (clean.size() >= 2 && clean[1] == ':') ||
                  f.Path.find('\0') != std::string::npos;
    if (unsafe) {
      return engineError("file entry has an unsafe path (traversal/absolute): " +
                         text::quote(f.Path));
    }
    auto [first, added] = seen.try_emplace(foldedName(clean), &f);
    if (!added) {
      std::string message = "duplicate path in manifest: " + text::quote(f.Path);
      if (normalizeRelPath(first->second->Path) != clean) {
        message += " (one file with " + text::quote(first->second->Path) +
                   " where names ignore case and Unicode normalization, as on a Mac)";
      }
      return engineError(message);
    }
  }
  return {};
}

}  // namespace

Outcome<void> ValidateManifest(const Manifest* m) {
  try {
    return validate(m);
  } catch (const std::bad_alloc&) {
    return outOfMemory([] { return std::string("validate manifest: cannot allocate memory"); });
  }
}

bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (unsigned char c : s) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

bool isURL(std::string_view s) {
  if (s.empty() || !isAsciiLetter(static_cast<unsigned char>(s[0]))) return false;
  std::size_t i = 1;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!(isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '.' || c == '-')) break;
    ++i;
  }
  if (s.substr(i).substr(0, 3) != "://") return false;
  return !s.starts_with("file://");
}

std::string normalizeRelPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] can no longer be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string replaceUnsafeNameChars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    text::Rune rune = text::decodeRune(s, pos);
    char32_t cp = rune.cp;
    bool safe =
        rune.valid && cp < 0x80 &&
        (isAsciiLetter(static_cast<unsigned char>(cp)) ||
         isAsciiDigit(static_cast<unsigned char>(cp)) || cp == '_' || cp == '.' || cp == '-');
    out.push_back(safe ? static_cast<char>(cp) : '_');
    pos += rune.size;
  }
  return out;
}

}  // namespace vorlane::selfupdate
