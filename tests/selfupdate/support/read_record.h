// The update state record of a test's tree, for tests that expect it to be readable.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "selfupdate/state.h"

namespace vorlane::selfupdate::testing {

// The record, or none when there is none; a record that cannot be read throws, which fails
// the test that expected it readable.
inline std::optional<State> readRecord(const std::string& root) {
  std::optional<State> state;
  if (auto read = ReadState(root, state); !read) {
    throw std::runtime_error("update state cannot be read: " + read.error().message);
  }
  return state;
}

}  // namespace vorlane::selfupdate::testing
