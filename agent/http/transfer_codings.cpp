/*
 * Collects the codings named by all of a request's Transfer-Encoding fields: add() runs once per
 * field value and only accumulates flags and a count of "chunked", and refused() judges them
 * together once the head is whole, so field order never changes the verdict.
 */
#include "http/transfer_codings.h"

#include "http/message.h"

namespace vorlane::agent {
namespace {

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

void TransferCodings::add(std::string_view list) {
  named_ = true;
  bool any = false;
  // The bound is <= so the text after the last comma is also taken: "gzip, chunked" yields "gzip"
  // and "chunked", and " , " yields only empty items, which marks the field empty.
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view item = trimBlanks(list.substr(at, comma - at));
    at = comma + 1;
    if (item.empty()) continue;
    any = true;
    if (equalFold(item, "chunked")) {
      ++chunked_;
    } else {
      unknown_ = true;
    }
  }
  if (!any) emptyField_ = true;
}

bool TransferCodings::refused(int version, bool readAsChunked) const {
  if (!named_) return false;
  // For example, "chunked, chunked" counts two and is refused.
  return version < 11 || emptyField_ || unknown_ || chunked_ != 1 || !readAsChunked;
}

}  // namespace vorlane::agent
