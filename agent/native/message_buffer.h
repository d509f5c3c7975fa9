// The caller-supplied message buffer of the failing native operations: one message,
// formatted from a fixed format (never from the message itself), cut after len - 1
// bytes and always zero-terminated; nothing is written when the buffer is absent or
// len <= 0. Only failures write; success leaves the buffer as the caller gave it.
// Pure; safe from any thread.
#ifndef VORLANE_NATIVE_MESSAGE_BUFFER_H
#define VORLANE_NATIVE_MESSAGE_BUFFER_H

namespace vorlane::native {

void writeMessage(char* msgBuf, int msgBufLen, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace vorlane::native

#endif
