// The transfer codings a request's "Transfer-Encoding" fields name, all its fields taken
// together. Only "chunked", alone, is implemented: a body framed any other way has no end
// the server could find, and reading past it would serve what follows as a request of its
// own.
#pragma once

#include <string_view>

namespace vorlane::agent {

class TransferCodings final {
 public:
  // One field's value: codings separated by commas; empty elements do not count.
  void add(std::string_view list);

  // The status that refuses the request, or 0 when its body can be read (and was framed as
  // chunked exactly when `readAsChunked`): 501 for a coding that is not implemented, 400
  // for a framing that is wrong (chunked twice, a field naming no coding, or any coding in
  // an HTTP/1.0 request, a version that had none). Without the field: 0.
  [[nodiscard]] int refusal(int version, bool readAsChunked) const;

 private:
  bool named_ = false;
  bool unknown_ = false;
  int chunked_ = 0;
};

}  // namespace vorlane::agent
