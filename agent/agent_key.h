// The agent key file: a per-installation secret the service makes itself on first start
// and reads back on every later one. Clients read the same file to learn the key; the
// agent never prints or logs it.
//
// Called once by the service start, before any request thread exists; not thread-safe
// with another call on the same path (the file is not locked).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlane::agent {

inline constexpr size_t kAgentKeyBytes = 32;
inline constexpr size_t kAgentKeyHexLength = 64;
// The most bytes a key file may hold: a key with generous blanks around it fits many times
// over, and nothing at the path can make the start read more.
inline constexpr size_t kAgentKeyFileMaxBytes = 4096;

// The file-system and random-source steps, so tests can fail each without chmod tricks
// (CI runs as root). Every step returns the failure's message as its Error.
struct KeyFileOps {
  // Sets `content` to the whole file, or to nullopt when the file (or a folder on its
  // path) does not exist. Never blocks: only a regular file (or a symbolic link to one) of
  // at most kAgentKeyFileMaxBytes is read; anything else fails at once, a symbolic link
  // whose target is gone included ("open <path>: symbolic link to "<target>": no such file
  // or directory"). A longer file fails with the length message of normalizeAgentKey when
  // its first bytes already hold more than a key, else for its size.
  std::function<Status(const std::string& path, std::optional<std::string>& content)> readFile;
  std::function<Status(std::span<unsigned char> out)> randomBytes;
  // Creates the missing folders (0700), then places `content` at `path` (0600), both less
  // the process's file-creation mask, so that a crash leaves either no file or the whole
  // key. Fails with "exists" semantics via
  // `existed` = true when another writer placed a file there first; the file is then
  // left alone.
  std::function<Status(const std::string& path, std::string_view content, bool& existed)>
      createFile;
};
[[nodiscard]] const KeyFileOps& systemKeyFileOps();

// Trims the content (Unicode white space), requires exactly 64 hexadecimal digits of
// either case and returns them in lower case. Errors:
//   "native key must be exactly 64 hex characters"
//   "native key is not a 32-byte hexadecimal value"
[[nodiscard]] Result<std::string> normalizeAgentKey(std::string_view content);

// Reads and normalises an existing file (never rewritten, whatever it holds); when it is
// absent, makes 32 random bytes, stores them as 64 lower-case hex digits without a
// newline and returns them. Any other read failure is returned unchanged and nothing is
// created. Should another writer create the file between the read and the write, its
// content is read and used instead of being replaced.
[[nodiscard]] Result<std::string> loadOrCreateKey(const std::string& path,
                                                  const KeyFileOps& ops = systemKeyFileOps());

}  // namespace vorlane::agent
