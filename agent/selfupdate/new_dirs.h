// Making newly created directories durable.
//
// The anchored checks and the durable writers create missing directories with a plain
// mkdir; until each new directory's entry is flushed into its parent, a crash can drop the
// directory together with every file already flushed inside it. Callers list the missing
// directories before the step that creates them, then flush their parents after it.
//
// Failures are the file system's, passed up unchanged. No lock; any thread.
#pragma once

#include <string>
#include <vector>

#include "selfupdate/error.h"

namespace vorlane::selfupdate {

// The directories from `base` (exclusive) down to `dir` (inclusive) that do not exist,
// outermost first. `dir` must be `base` or lie below it lexically; anything else gives an
// empty list. The walk stops at a component whose status cannot be read for another reason
// than its absence: nothing can be created below it, and the anchored check that follows
// words that refusal.
[[nodiscard]] std::vector<std::string> missingDirsBelow(const std::string& base,
                                                        const std::string& dir);

// Flushes the parent of every directory in `created`, deepest first, each parent once.
[[nodiscard]] Outcome<void> syncCreatedDirs(const std::vector<std::string>& created);

}  // namespace vorlane::selfupdate
