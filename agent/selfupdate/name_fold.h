// Names that a Mac's file system takes for one.
//
// The file system a Mac uses by default (APFS, case-insensitive) keeps a name as it was
// written but finds it regardless of letter case and of Unicode normalisation: "Data.bin"
// and "data.bin" are one file, and so are "é" written precomposed and as "e" with a
// combining accent. foldedName() gives each path a key that is equal for two paths exactly
// when they are canonical caseless matches under Unicode 14.0: equal once decomposed
// (NFD), fully case-folded (CaseFolding.txt status C and F, so "ß" matches "ss") and
// decomposed again. That is the Unicode standard's definition of names equal regardless of
// case and normalisation. The Mac folds by its own tables, of another Unicode version, so
// a pair it folds together that these tables do not know can still pass; apply's own
// check (apply.h) refuses two entries that reach one file on disk whatever their names.
//
// The key works per "/"-separated component, so "A/b" and "a/B" match too. Bytes that are
// not valid UTF-8 match only themselves (such names are refused by APFS). A component of
// more than kLongestFoldedName bytes is longer than any name a Mac file system takes, so it
// can never be a file there: it is kept as it is, not folded, which bounds the work and
// memory of one key by the text's size. Pure; any thread. Running out of memory throws
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlane::selfupdate {

// Above the longest name of APFS and HFS+ (255 characters of up to four bytes each).
inline constexpr std::size_t kLongestFoldedName = 1024;

[[nodiscard]] std::string foldedName(std::string_view path);

}  // namespace vorlane::selfupdate
