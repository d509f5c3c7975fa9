#include "native/message_buffer.h"

#include <cstdarg>
#include <cstdio>

namespace vorlane::native {

void writeMessage(char* msgBuf, int msgBufLen, const char* format, ...) {
  if (msgBuf == nullptr || msgBufLen <= 0) {
    return;
  }
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(msgBuf, static_cast<size_t>(msgBufLen), format, args);
  va_end(args);
  if (n < 0) {
    msgBuf[0] = '\0';  // an encoding error leaves the buffer unspecified
  }
}

}  // namespace vorlane::native
