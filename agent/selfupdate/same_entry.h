// Manifest entries that name one folder entry.
//
// A swap by rename replaces a folder entry. Two folder entries that are hard links of one
// file are two files for it: each is backed up, replaced and restored on its own. Two names
// of one folder entry are not: a file system that ignores case and Unicode normalization
// (a Mac's) takes "Data.bin" and "data.bin" for one entry, and so does a path through a
// link to another entry's folder; swapping both would back that entry up twice, the second
// copy over the first with what the first swap put in place.
//
// refuseNamesOfOneEntry looks at every entry's staged and live file (without following a
// final link); only where two entries reach one file (device and inode) does it tell the
// two kinds apart, by the folder each name lies in (its identity) and the name that folder
// lists for it: the name itself when listed byte for byte, else the one listed name that
// folds with it (foldedName(), name_fold.h). Two names with one folder and one listed name
// are one entry, and so is a name whose folder cannot be read or lists nothing it can be
// taken for: either refuses with the engine error
// "apply refused: manifest entries <a> and <b> reach one file on disk" (cleaned paths
// through text::clip()). Files that cannot be looked at are left to the per-file checks.
// Each folder is listed at most once per call, and only a folder holding a name that
// shares its file with another entry's; one thread.
#pragma once

#include <string>

#include "selfupdate/error.h"
#include "selfupdate/manifest.h"

namespace vorlane::selfupdate {

[[nodiscard]] Outcome<void> refuseNamesOfOneEntry(const std::string& realRoot,
                                                  const std::string& stagingDir, const Manifest& m);

}  // namespace vorlane::selfupdate
