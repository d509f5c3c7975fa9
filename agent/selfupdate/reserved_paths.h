// Manifest paths that would land on the updater's own files.
//
// The engine keeps, beside the payloads it handles, files of its own whose places a
// manifest entry could name: the state file and its temporaries, the staging and backup
// trees (all top-level names beginning with ".selfupdate-"), the staged "manifest.json"
// at the top of a staging directory, and the absence receipt ".absent.json" at the top of
// a backup directory. An entry on one of those places would overwrite the record that
// apply or rollback relies on, so such a manifest is refused before anything is touched.
// Names compare as the default macOS file system compares them (foldedName(), name_fold.h).
#pragma once

#include <string_view>

#include "selfupdate/error.h"
#include "selfupdate/manifest.h"

namespace vorlane::selfupdate {

// True when the cleaned relative path `rel` is one of the updater's own places.
[[nodiscard]] bool isReservedPath(std::string_view rel);

// The first entry on a reserved place, as the engine error
// "file entry %q collides with the updater's own files" (%q: the path as written).
[[nodiscard]] Outcome<void> checkReservedPaths(const Manifest& m);

}  // namespace vorlane::selfupdate
