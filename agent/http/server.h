// The HTTP/1.1 server under the service: plain HTTP, one thread per connection,
// persistent connections, no time-outs (an idle or slow client only ever holds its own
// thread), a request head of up to kRequestHeadLimit bytes, request bodies read only when
// a handler asks for them.
//
// What a client says is never taken on trust: nothing is reserved on a declared length, and
// every read has a maximum (past it the request fails and the connection is closed):
// kRequestHeadLimit for the whole head, request line, every field and the blank line that
// ends it, counted however they arrive (a head that has not ended gets 431 as soon as its
// bytes reach the limit), 8 KiB for a chunk-size line or for the trailers. A request costs
// a small multiple of the bytes its client sent, whatever their shape: its fields are kept
// packed, and the read buffer shrinks back once a long head has been read. A body is read
// only by its length or as chunked: a request whose transfer codings are anything but
// "chunked", once and alone, gets 400 whatever the order of its fields, and the connection
// is closed, so nothing of such a body is ever served as a request. Trailer fields are read
// and dropped: handlers see the head's fields only.
//
// A handler that throws costs its own connection only: the client gets a 500 if nothing was
// sent yet, and the connection is closed. So does a body read that runs out of memory,
// although the router answers it (http/router.h): the rest of that body is never read. The
// answer goes out as soon as the handler returns, whether or not the body was read. A body
// the handler left unread is then dropped to keep the connection, up to 256 KiB and 2 s
// (0.5 s without a byte); when more is declared, or the client is slower, the connection is
// closed instead. Before a connection is closed the server stops sending and drops what the
// client still sends (for up to 2 s, quiet for at most 0.5 s), so a client busy sending a
// refused body reads the answer instead of a reset.
//
// The caller chooses the address, so tests can bind port 0 on the loopback. listen(),
// serve() and stop() may be called from different threads; stop() waits for every
// connection thread. The router must outlive the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/router.h"

namespace vorlane::agent {

// The most a request head may take: 1 MiB and 4 KiB (1,052,672 bytes).
inline constexpr std::size_t kRequestHeadLimit = (1u << 20) + 4096;

class HttpServer final {
 public:
  explicit HttpServer(const Router& router);
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on an IPv4 address; port 0 picks a free port. The error reads like
  // "listen tcp 127.0.0.1:8893: bind: address already in use".
  [[nodiscard]] Status listen(const std::string& address, uint16_t port);
  // The bound port (after listen()).
  [[nodiscard]] uint16_t port() const;
  // Accepts connections until stop(); fails only when the listener itself is gone (closed,
  // shut down). Any other accept error (a full table of open files, a connection lost on
  // the way, no memory) is waited out with a growing pause of up to 1 s, and running out
  // of memory while taking a connection drops that connection only.
  [[nodiscard]] Status serve();
  // Stops accepting, ends every open connection and waits for their threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlane::agent
