// A check on a logged run of the engine: every directory it made was flushed into its
// parent afterwards, so that a power cut cannot lose the new entry.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "selfupdate/fs.h"
#include "selfupdate/paths.h"

namespace vorlane::selfupdate::testing {

// Expects at least `atLeast` directories made in `log`, each followed by a flush of its parent.
inline void expectNewDirectoriesFlushed(const std::vector<InjectingFileSystem::Call>& log,
                                        std::ptrdiff_t atLeast) {
  ASSERT_GE(std::count_if(log.begin(), log.end(),
                          [](const InjectingFileSystem::Call& c) { return c.op == "mkdir"; }),
            atLeast);
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].op != "mkdir") continue;
    std::string parent = dirName(log[i].path);
    bool flushed = false;
    for (std::size_t j = i + 1; j < log.size() && !flushed; ++j) {
      flushed = log[j].op == "sync" && log[j].path == parent;
    }
    EXPECT_TRUE(flushed) << "no flush of " << parent << " after creating " << log[i].path;
  }
}

}  // namespace vorlane::selfupdate::testing
