// The transfer codings a request's "Transfer-Encoding" fields name, all its fields taken
// together. Only "chunked", alone, is implemented: a body framed any other way has no end
// the server could find, and reading past it would serve what follows as a request of its
// own, so such a request is refused with 400 and the connection closed (RFC 9112, section
// 6.3), whatever the order of its fields.
#pragma once

#include <string_view>

namespace vorlane::agent {

class TransferCodings final {
 public:
  // One field's value: codings separated by commas; empty elements do not count.
  void add(std::string_view list);

  // Whether the request must be refused (with 400): unless its fields, all together, name
  // "chunked" once and no other coding, every field naming at least one, in an HTTP/1.1
  // request whose body was framed as chunked (`readAsChunked`). Without the field: false.
  [[nodiscard]] bool refused(int version, bool readAsChunked) const;

 private:
  bool named_ = false;
  bool emptyField_ = false;
  bool unknown_ = false;
  int chunked_ = 0;
};

}  // namespace vorlane::agent
