/*
 * Provides lexical path helpers and the install-root anchored checks built on them. securePath
 * makes the root absolute and refuses it if it is a symbolic link or not a directory. It then
 * resolves the root with realpath and uses containedRelative to express the requested path below
 * either form of the root. Each component below the resolved root is read with lstat, created
 * first when asked through walkStatus, and refused if it is a link or not a directory; the final
 * item's type is checked last. secureOwnedPath runs securePath twice and uses relPath to require
 * the second result inside the first.
 */
#include "selfupdate/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "selfupdate/manifest.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <sys/auxv.h>
#endif

namespace vorlane::selfupdate {

namespace {

// The working directory at start-up: a relative executable path is relative to it, even
// after the process changed directory.
const std::string startupDirectory = [] {
  // An empty result marks a failed getcwd; executablePath then refuses any relative report rather
  // than guess a base.
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}();

Outcome<std::string> executablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // Called with a null buffer, this only reports the needed size into `size`, which sizes the
  // string below.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) {
    return passedError("executable path: cannot be determined");
  }
  // The reported size may be larger than the path, so the string is cut at its first NUL.
  path.resize(std::char_traits<char>::length(path.c_str()));
#else
  // AT_EXECFN is the path as handed to exec and may be relative, which is why the start-up
  // directory is joined below.
  const char* reported = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (reported == nullptr || *reported == '\0') {
    return passedError("executable path: cannot be determined");
  }
  std::string path(reported);
#endif
  if (!path.starts_with("/")) {
    if (startupDirectory.empty()) return passedError("executable path: working directory unknown");
    path = startupDirectory + "/" + path;
  }
  return path;
}

bool escapes(std::string_view rel) {
  // `rel` comes from relPath and is cleaned, so "..x" is a name inside the root; only a leading
  // ".." component or an absolute result leaves it.
  return rel == ".." || rel.starts_with("../") || rel.starts_with("/");
}

// A path in a message: it may hold a manifest's path, so it is bounded, though any path
// the OS can open is shown whole.
std::string shownPath(std::string_view path) { return text::clip(path, text::kShownPathBytes); }

std::string withLabel(std::string_view label, std::string_view rest) {
  std::string out(label);
  out += rest;
  return out;
}

// Reads the status of a walked directory into `status`, creating it first when allowed.
// The failure is a passed-up creation failure; `status` left empty means it cannot be read.
// (An out-parameter: an Outcome of the optional would keep its flag in the optional's
// padding.)
Outcome<void> walkStatus(const std::string& current, bool createParents,
                         std::optional<FileStatus>& status) {
  FileSystem& fs = fileSystem();
  status.reset();
  auto st = fs.lstat(current);
  if (!st && isNotExist(st.error()) && createParents) {
    // Another process may create it meanwhile; that directory is as good as ours.
    auto made = fs.mkdir(current, 0755);
    if (!made && made.error().code != EEXIST) return forward(made.error());
    st = fs.lstat(current);
  }
  // If the second lstat also fails, `status` stays empty, and the caller words that as a missing
  // parent directory.
  if (st) status = *st;
  return {};
}

}  // namespace

std::string cleanPath(std::string_view path) { return normalizeRelPath(path); }

std::string joinPath(std::string_view a, std::string_view b) {
  // An empty side drops out rather than adding a slash: joinPath("", "a") gives "a", not "/a".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash preserves the root: dirName("/a") cleans "/" instead of an empty string.
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  // The `size() > 1` test keeps "/" whole; "a/b/" is trimmed to "a/b" and then gives "b".
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path.empty() ? "." : std::string(path);
}

Outcome<std::string> absPath(const std::string& path) {
  if (path.starts_with("/")) return cleanPath(path);
  auto cwd = fileSystem().getcwd();
  if (!cwd) return forward(cwd.error());
  return joinPath(*cwd, path);
}

Outcome<std::string> relPath(std::string_view basePath, std::string_view targetPath) {
  std::string base = cleanPath(basePath);
  std::string targ = cleanPath(targetPath);
  if (targ == base) return std::string(".");
  // A base of "." is matched as empty, so for target "a/b" the first comparison fails at once and
  // "a/b" is returned unchanged.
  if (base == ".") base.clear();
  bool baseSlashed = !base.empty() && base[0] == '/';
  bool targSlashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return passedError("Rel: can't make " + shownPath(targetPath) + " relative to " +
                       shownPath(basePath));
  };
  if (baseSlashed != targSlashed) return cannot();
  std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Steps through both paths one component at a time while they agree, so b0 and t0 end on the
  // first differing component. For base "/a/b" and target "/a/c/d", "" and "a" match, then "b"
  // differs from "c", leaving b0 = t0 = 3.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // A leftover ".." in the base names a directory that cannot be known lexically, so no relative
  // path is given.
  if (base.compare(b0, bi - b0, "..") == 0) return cannot();
  if (b0 != bl) {
    std::string out = "..";
    for (std::size_t i = b0; i < bl; ++i) {
      // Each remaining base component adds one "..": in the example above, "b" gives "..", and the
      // target's rest makes it "../c/d".
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  // The base is fully consumed here, so the target's remainder is already relative to it.
  return targ.substr(t0);
}

// Only the status is consulted, and a symbolic link is the one case it reports.
bool isLinkOrReparse(std::string_view, const FileStatus& status) { return status.isSymlink(); }

Outcome<std::string> InstallRoot(const std::string& exePath) {
  std::string path = exePath;
  if (path.empty()) {
    auto found = executablePath();
    if (!found) return forward(found.error());
    path = *found;
  }
  auto absolute = absPath(path);
  if (!absolute) return absolute;
  return dirName(*absolute);
}

Outcome<std::string> containedRelative(const std::string& pathValue, const std::string& lexicalRoot,
                                       const std::string& realRoot) {
  auto absolute = absPath(pathValue);
  if (!absolute) return absolute;
  // The lexical root is tried first, then the resolved one, so a path written under either
  // spelling of the root is accepted. A relPath failure or an escape only moves on to the next
  // root.
  for (const std::string* root : {&lexicalRoot, &realRoot}) {
    auto rel = relPath(*root, *absolute);
    if (!rel) continue;
    if (*rel == ".") return rel;
    if (escapes(*rel)) continue;
    return rel;
  }
  return engineError("path escapes the anchored install root: " + shownPath(pathValue));
}

Outcome<std::string> securePath(const std::string& root, const std::string& pathValue,
                                std::string_view label, bool createParents, FinalType finalType) {
  FileSystem& fs = fileSystem();
  auto lexicalRoot = absPath(root);
  if (!lexicalRoot) return lexicalRoot;
  auto rootStatus = fs.lstat(*lexicalRoot);
  if (!rootStatus) {
    return engineError(withLabel(label, " install root is unavailable: ") +
                       rootStatus.error().message);
  }
  if (isLinkOrReparse(*lexicalRoot, *rootStatus) || !rootStatus->isDir()) {
    return engineError(
        withLabel(label, " install root is a symlink/reparse point or not a directory"));
  }
  auto realRoot = fs.realpath(*lexicalRoot);
  if (!realRoot) return realRoot;
  auto rel = containedRelative(pathValue, *lexicalRoot, *realRoot);
  if (!rel) return rel;

  // The result is built under the resolved root, so it no longer passes through links in the
  // root's own ancestry.
  std::string candidate = *realRoot;
  std::vector<std::string> components;
  if (*rel != ".") {
    candidate = joinPath(*realRoot, *rel);
    std::size_t start = 0;
    // Splits rel on '/'; reaching `size()` flushes the final component.
    for (std::size_t i = 0; i <= rel->size(); ++i) {
      if (i == rel->size() || (*rel)[i] == '/') {
        components.push_back(rel->substr(start, i - start));
        start = i + 1;
      }
    }
  }
  // For a file, the last component is the item itself, not a directory to walk or create.
  if (finalType == FinalType::File && !components.empty()) components.pop_back();

  std::string current = *realRoot;
  for (const std::string& component : components) {
    current = joinPath(current, component);
    std::optional<FileStatus> walked;
    if (auto made = walkStatus(current, createParents, walked); !made) return forward(made.error());
    if (!walked) {
      return engineError(withLabel(label, " parent directory is missing: ") + shownPath(current));
    }
    const FileStatus& st = *walked;
    if (isLinkOrReparse(current, st) || !st.isDir()) {
      return engineError(
          withLabel(label, " contains a symlink/reparse or non-directory component: ") +
          shownPath(current));
    }
  }

  auto st = fs.lstat(candidate);
  // Only a directory target is created here; a missing file is left for the caller's write.
  if (!st && isNotExist(st.error()) && finalType == FinalType::Dir && createParents) {
    auto made = fs.mkdir(candidate, 0755);
    if (!made && made.error().code != EEXIST) return forward(made.error());
    st = fs.lstat(candidate);
  }
  if (!st) {
    // An absent final item is accepted, and its would-be path is returned as the place to write.
    if (isNotExist(st.error())) return candidate;
    return forward(st.error());
  }
  if (isLinkOrReparse(candidate, *st)) {
    return engineError(withLabel(label, " final destination is a symlink/reparse point: ") +
                       shownPath(candidate));
  }
  if (finalType == FinalType::Dir && !st->isDir()) {
    return engineError(withLabel(label, " is not a directory: ") + shownPath(candidate));
  }
  if (finalType == FinalType::File && !st->isRegular()) {
    return engineError(withLabel(label, " is not a regular file: ") + shownPath(candidate));
  }
  return candidate;
}

Outcome<std::string> secureOwnedPath(const std::string& root, const std::string& ownedRoot,
                                     const std::string& pathValue, std::string_view label,
                                     bool createParents, FinalType finalType) {
  // The owned root is checked, and created if asked, under its own label before the target is
  // checked.
  auto owned =
      securePath(root, ownedRoot, withLabel(label, " root"), createParents, FinalType::Dir);
  if (!owned) return owned;
  auto p = securePath(root, pathValue, label, createParents, finalType);
  if (!p) return p;
  auto rel = relPath(*owned, *p);
  // Both results lie under the same resolved root, so a lexical comparison is enough; "." for the
  // owned root itself is not an escape.
  if (!rel || escapes(*rel)) {
    return engineError(withLabel(label, " is outside its updater-owned root"));
  }
  return p;
}

}  // namespace vorlane::selfupdate
