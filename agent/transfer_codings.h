// The transfer codings a request's "Transfer-Encoding" fields name, all its fields taken
// together as one list in the order they came. A body can be read only when "chunked" is
// its final coding, named once: a body framed any other way has no end the server could
// find, and reading past it would serve what follows as a request of its own.
#pragma once

#include <string_view>

namespace vorlane::agent {

class TransferCodings final {
 public:
  // One field's value: codings separated by commas; empty elements do not count.
  void add(std::string_view list);

  // The status that refuses the request, or 0 when its body can be read (and was framed as
  // chunked exactly when `readAsChunked`). 400 when "chunked" is absent, not the final
  // coding, named more than once or not what the body was framed as, and for any coding
  // in an HTTP/1.0 request (a version that had none); otherwise 501 when other codings
  // come before the final "chunked", since none is implemented. Without the field: 0.
  [[nodiscard]] int refusal(int version, bool readAsChunked) const;

 private:
  bool named_ = false;
  bool unknown_ = false;
  bool chunkedLast_ = false;
  int chunked_ = 0;
};

}  // namespace vorlane::agent
