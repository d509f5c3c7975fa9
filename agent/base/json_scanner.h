// Reading one JSON text a piece at a time, for documents that must not be held whole: the
// caller walks arrays and objects element by element, reads the scalars it needs and passes
// over the rest with skip(), which checks them as closely as parse() would but keeps nothing.
// parse() builds its documents on this same walk, so the text accepted, the repair of
// strings (each invalid UTF-8 byte and each lone surrogate escape reads as U+FFFD), the depth
// limit and every error message are the same; the first syntax error ends the walk.
//
// Each step returns false on a syntax error, whose message error() then holds; after a false
// the scanner must not be used further. A step that finds the text not as its precondition
// says (beginArray() where no '[' is next) fails as a syntax error would, with a message.
// Running out of memory throws std::bad_alloc, which the caller catches: only strings (and
// the error message) are ever allocated, and a scalar read into a Record holds no children.
//
// One scanner per text and thread; the text must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vorlane::json {

class Scanner {
 public:
  static constexpr int kEnd = -1;

  explicit Scanner(std::string_view text) : s_(text) {}

  // Passes over white space, then tells the first byte of the next value, or kEnd where the
  // text ends.
  [[nodiscard]] int next();
  // The offset in the text where the scanner stands: after next(), the start of the next
  // value; after a value, just past it.
  [[nodiscard]] std::size_t offset() const { return pos_; }

  // Reads the next value, which must be a string, number, true, false or null, into `out`.
  // An integer literal that fits int64 (or uint64) is stored as one, every other number as
  // a double (out of range: infinity).
  [[nodiscard]] bool scalar(Record& out);
  // Checks the next value, of any kind, and keeps nothing of it.
  [[nodiscard]] bool skip();

  // An array: beginArray() enters it at its '[' and sets `more` unless it is empty; the
  // caller then reads each element (with any of the steps here) and calls nextElement(),
  // which sets `more` while another element follows. Once `more` is false the array has
  // been left.
  [[nodiscard]] bool beginArray(bool& more);
  [[nodiscard]] bool nextElement(bool& more);
  // An object likewise: beginObject(), then for each member key() reads its key (decoded, as
  // any string is) and the colon, the caller reads its value, and nextMember() goes on.
  [[nodiscard]] bool beginObject(bool& more);
  [[nodiscard]] bool key(std::string& out);
  [[nodiscard]] bool nextMember(bool& more);

  // After the top-level value: only white space may follow it.
  [[nodiscard]] bool end();

  [[nodiscard]] const std::string& error() const { return error_; }
  // Whether the syntax error was the text ending before the value did.
  [[nodiscard]] bool truncated() const { return truncated_; }

 private:
  void skipSpace();
  bool atEnd() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }
  bool invalid(std::string_view context);
  bool endOfInput();
  bool begin(char open, char close, bool& more);
  bool following(char close, std::string_view context, bool& more);
  void leave();
  // A key, a string, an escape: decoded into `out`, or only checked where `out` is null.
  bool memberKey(std::string* out);
  bool string(std::string* out);
  bool escape(std::string* out);
  bool unicodeEscape(std::string* out);
  bool hex4(char32_t& out);
  bool number(Record* out);
  bool literal(std::string_view word, Record value, Record* out);
  bool scalarOrSkip(Record* out);

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool truncated_ = false;
  std::string error_;
};

}  // namespace vorlane::json
