// Install-root anchored paths.
//
// A check resolves the install root's symbolic links afresh, then walks the path below it
// one component at a time through the file-system seam, refusing any walked component that
// is a symbolic link or not a directory, and a final item that is a symbolic link or of the
// wrong type. It returns the path written under the resolved root; callers use that path
// for the operation that follows and repeat the check after each write and rename. Nothing
// is cached and no lock is taken; any thread.
//
// Messages worded here are engine errors; all but the escape message begin with `label`:
//   "path escapes the anchored install root: %s"            (pathValue as passed)
//   "%s install root is unavailable: %v"
//   "%s install root is a symlink/reparse point or not a directory"
//   "%s parent directory is missing: %s"
//   "%s contains a symlink/reparse or non-directory component: %s"
//   "%s final destination is a symlink/reparse point: %s"
//   "%s is not a directory: %s"    "%s is not a regular file: %s"
//   "%s is outside its updater-owned root"
// Paths in them are shown through text::clip() at text::kShownPathBytes.
// For secureOwnedPath the owned root is checked under "<label> root". Failures to read the
// working directory, resolve the root, create a directory (other than it already existing)
// or read the final item's status (other than its absence) are passed up unchanged.
#pragma once

#include <string>
#include <string_view>

#include "selfupdate/error.h"
#include "selfupdate/fs.h"

namespace vorlane::selfupdate {

enum class FinalType { Dir, File };

namespace labels {
inline constexpr std::string_view kStaging = "staging";
inline constexpr std::string_view kStagingRoot = "staging root";
inline constexpr std::string_view kStagingDirectory = "staging directory";
inline constexpr std::string_view kStagedFile = "staged file";
inline constexpr std::string_view kAtomicJSONDestination = "atomic JSON destination";
inline constexpr std::string_view kUpdateState = "update state";
inline constexpr std::string_view kExternalApply = "external apply";
inline constexpr std::string_view kStateStagingDirectory = "state staging directory";
inline constexpr std::string_view kStagedManifest = "staged manifest";
inline constexpr std::string_view kBackupRoot = "backup root";
inline constexpr std::string_view kBackupDirectory = "backup directory";
inline constexpr std::string_view kBackupParent = "backup parent";
inline constexpr std::string_view kApply = "apply";
inline constexpr std::string_view kLiveUpdateDestination = "live update destination";
inline constexpr std::string_view kBackupFile = "backup file";
inline constexpr std::string_view kExternalRollback = "external rollback";
inline constexpr std::string_view kStateBackupDirectory = "state backup directory";
inline constexpr std::string_view kAbsenceReceipt = "absence receipt";
inline constexpr std::string_view kRollbackBackupFile = "rollback backup file";
inline constexpr std::string_view kRollbackLiveDestination = "rollback live destination";
inline constexpr std::string_view kDurableCopySource = "durable copy source";
inline constexpr std::string_view kDurableCopyDestination = "durable copy destination";
inline constexpr std::string_view kDurableCopyTemporary = "durable copy temporary file";
inline constexpr std::string_view kDurableCopyTemporaryDirectory =
    "durable copy temporary directory";
inline constexpr std::string_view kDurableRemoveDestination = "durable remove destination";
}  // namespace labels

// The directory holding the executable, absolute and lexically cleaned, symbolic links
// not resolved. Empty `exePath`: the running executable's path (relative reports taken
// against the start-up working directory); a failure to find it is passed up.
[[nodiscard]] Outcome<std::string> InstallRoot(const std::string& exePath);

// The relative path of `pathValue` (made absolute against the working directory) below
// `lexicalRoot`, else below `realRoot`; "." for the root itself.
[[nodiscard]] Outcome<std::string> containedRelative(const std::string& pathValue,
                                                     const std::string& lexicalRoot,
                                                     const std::string& realRoot);

// `createParents` makes missing walked directories one at a time (0755 before the umask);
// with FinalType::Dir the final directory too. A missing final file is accepted.
[[nodiscard]] Outcome<std::string> securePath(const std::string& root, const std::string& pathValue,
                                              std::string_view label, bool createParents,
                                              FinalType finalType);

// securePath, with `ownedRoot` checked first (label + " root", FinalType::Dir, same
// createParents) and the result required to lie inside it (the owned root itself counts).
[[nodiscard]] Outcome<std::string> secureOwnedPath(const std::string& root,
                                                   const std::string& ownedRoot,
                                                   const std::string& pathValue,
                                                   std::string_view label, bool createParents,
                                                   FinalType finalType);

[[nodiscard]] bool isLinkOrReparse(std::string_view pathValue, const FileStatus& status);

// Lexical path helpers with "/" as separator (no file-system access but absPath's cwd).
[[nodiscard]] std::string cleanPath(std::string_view path);  // Plan 9 rules, like normalizeRelPath
[[nodiscard]] std::string joinPath(std::string_view a, std::string_view b);  // cleaned
[[nodiscard]] std::string dirName(std::string_view path);  // cleaned parent; "." or "/" at top
[[nodiscard]] std::string baseName(std::string_view path);
// Cleaned absolute form; relative paths are taken against the seam's working directory.
[[nodiscard]] Outcome<std::string> absPath(const std::string& path);
// Lexical relative path from `base` to `target` (both absolute or both relative), or none
// when it cannot be expressed (one absolute and one not).
[[nodiscard]] Outcome<std::string> relPath(std::string_view base, std::string_view target);

}  // namespace vorlane::selfupdate
