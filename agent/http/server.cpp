// The only translation unit that includes Boost.Beast: everything else sees the plain
// request and response of http/message.h.
#include "http/server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/allocation_failure.h"
#include "http/read_deadline.h"
#include "http/transfer_codings.h"

namespace vorlane::agent {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A chunk-size line, or the trailer fields after the last chunk, may take at most this much.
constexpr std::size_t kFramingLimit = 8192;
constexpr std::size_t kReadSize = 64 * 1024;
// A read buffer larger than this is given back once at most half of it is in use.
constexpr std::size_t kSmallBuffer = 4096;
// After the answer: how much of a body nobody read is dropped to keep the connection, and
// how long its client may take to send it.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::chrono::milliseconds kDrainTotal{2000};
constexpr std::chrono::milliseconds kDrainQuiet{500};
// Closing: how long, and how much, of what a client still sends is read and dropped.
constexpr std::chrono::milliseconds kLingerTotal{2000};
constexpr std::chrono::milliseconds kLingerQuiet{500};
constexpr std::size_t kLingerLimit = 16u << 20;

constexpr std::string_view kFramingTooLong = "http: chunk line or trailer too long";

using ErrorCode = boost::system::error_code;
using boost::beast::string_view;

std::string copy(string_view text) { return std::string(text.data(), text.size()); }
std::string_view view(string_view text) { return {text.data(), text.size()}; }

// One request off the wire. The head is kept in our own packed form: the library's own
// field store cannot hold a field of 64 KiB or more, which the header limit allows. A
// request whose body cannot be framed fails, as a malformed head does. Body bytes
// go to `sink`, or are dropped when it is null, and at most `room` of them are taken;
// nothing is ever sized by the length the client declares.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(static_cast<std::uint32_t>(kRequestHeadLimit));
    body_limit(boost::none);
  }

  HttpRequest request;
  int version = 11;
  std::string* sink = nullptr;
  std::size_t room = 0;
  // Bytes of the head taken so far. The library takes each complete field as it arrives
  // and applies its own header limit only to what it has not taken yet, so the whole
  // head is counted here.
  std::size_t headBytes = 0;

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int v,
                       ErrorCode&) override {
    request.method = copy(method);
    request.target = copy(target);
    version = v;
  }
  void on_response_impl(int, string_view, int, ErrorCode&) override {}
  void on_field_impl(http::field field, string_view name, string_view value, ErrorCode&) override {
    // Trailer fields after a chunked body are not part of the request the handlers see.
    if (is_header_done()) return;
    request.headers.add(view(name), view(value));
    if (field == http::field::transfer_encoding) codings_.add(view(value));
  }
  // The library refuses some framings itself as the field that makes them arrives (codings
  // with a length, a field after one that ends in "chunked"), the others are refused here
  // once the head is whole: each gets 400, so the answer does not depend on the order of
  // the fields.
  void on_header_impl(ErrorCode& ec) override {
    if (codings_.refused(version, chunked())) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(string_view body, ErrorCode&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, ErrorCode&) override {
    return take(body);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t take(string_view body) {
    const std::size_t n = std::min(body.size(), room);
    if (sink) sink->append(body.data(), n);
    room -= n;
    return n;
  }

  TransferCodings codings_;
};

// What one step of reading came to.
enum class Got { progress, closed, cutShort, tooLong, malformed, timedOut };

// A connection's socket and its read buffer, which holds at most one unfinished element of
// a request (the head, a chunk line, the trailers) plus one read.
class Wire {
 public:
  explicit Wire(tcp::socket& socket) : socket(socket) {}

  // Lets the parser take something: what is buffered, or else what the client sends next.
  // An element that has not ended once `hold` of its bytes are here is Got::tooLong, and
  // so is a head that ended past them: the head counts as one element, whole, however it
  // arrives. With a deadline the client is waited for only until then. The parser must
  // not be done.
  Got advance(RequestParser& parser, std::size_t hold, const Deadline* deadline = nullptr) {
    for (;;) {
      if (buffer_.size() > 0) {
        const bool inHead = !parser.is_header_done();
        ErrorCode ec;
        const std::size_t taken = parser.put(buffer_.data(), ec);
        buffer_.consume(taken);
        if (inHead) parser.headBytes += taken;
        if (ec == http::error::header_limit || (inHead && parser.headBytes > hold)) {
          return Got::tooLong;
        }
        if (!ec) return Got::progress;
        if (ec != http::error::need_more) {
          parseError = ec;
          return Got::malformed;
        }
        if ((inHead ? parser.headBytes : 0) + buffer_.size() >= hold) return Got::tooLong;
      }
      if (deadline && !deadline->waitReadable(socket.native_handle())) return Got::timedOut;
      ErrorCode ec;
      // The buffer starts small and grows with what arrives: an idle connection holds little.
      const std::size_t want = boost::beast::read_size(buffer_, kReadSize);
      const std::size_t n = socket.read_some(buffer_.prepare(want), ec);
      if (ec) return parser.got_some() && ec == asio::error::eof ? Got::cutShort : Got::closed;
      buffer_.commit(n);
    }
  }

  // Gives back room that is no longer needed: between requests the buffer returns to its
  // small starting size, and after a long head it keeps only what is waiting in it.
  void trim() {
    if (buffer_.capacity() > kSmallBuffer && buffer_.size() <= buffer_.capacity() / 2) {
      buffer_.shrink_to_fit();
    }
  }

  tcp::socket& socket;
  ErrorCode parseError;  // set with Got::malformed

 private:
  boost::beast::flat_buffer buffer_;
};

// The body of one request, pulled from the socket on demand.
class SocketBody final : public BodySource {
 public:
  SocketBody(Wire& wire, RequestParser& parser, bool expectContinue)
      : wire_(wire), parser_(parser), expectContinue_(expectContinue) {}

  Result<std::string> readAll(std::size_t limit) override {
    const Reading reading(*this);
    if (threw_) return fail(std::string(kOutOfMemory));
    if (broken_) return fail(*broken_);
    if (auto length = parser_.content_length(); length && *length > limit) {
      return breaks(std::string(kBodyTooLarge));
    }
    std::string body;
    for (;;) {
      // One byte more than the limit tells a body that is too long from one that fits.
      const std::size_t room = limit - body.size();
      Result<std::size_t> got = readSome(body, room >= kReadSize ? kReadSize : room + 1);
      if (!got) return fail(got.error().message);
      if (*got == 0) return body;
      if (body.size() > limit) return breaks(std::string(kBodyTooLarge));
    }
  }

  Result<std::size_t> readSome(std::string& out, std::size_t max) override {
    const Reading reading(*this);
    if (threw_) return fail(std::string(kOutOfMemory));
    if (broken_) return fail(*broken_);
    if (parser_.is_done() || max == 0) return 0;
    sendContinue();
    const std::size_t before = out.size();
    parser_.sink = &out;
    parser_.room = max;
    while (out.size() == before && !parser_.is_done() && !broken_) {
      step(wire_.advance(parser_, kFramingLimit));
    }
    if (broken_) return fail(*broken_);
    return out.size() - before;
  }

  // Before the answer: whether the connection can carry the next request once what is
  // left of this body has been dropped. Not when more is declared than the drain takes,
  // nor after a read that threw.
  [[nodiscard]] bool mayKeep() const {
    if (broken_ || threw_) return false;
    if (parser_.is_done()) return true;
    // The client waits for our word before sending a body nobody asked for: close instead.
    if (expectContinue_ && !continued_) return false;
    if (parser_.chunked()) return true;
    auto rest = parser_.content_length_remaining();
    return rest && *rest <= kDrainLimit;
  }

  // After the answer: reads and drops what is left of the body, within a bound of bytes
  // and of time. False when the connection must be closed instead.
  bool drain() {
    if (!mayKeep()) return false;
    const Deadline deadline(kDrainTotal, kDrainQuiet);
    parser_.room = kDrainLimit;
    while (!parser_.is_done()) {
      if (parser_.room == 0) return false;
      if (wire_.advance(parser_, kFramingLimit, &deadline) != Got::progress) return false;
    }
    return true;
  }

 private:
  // Spans one read. On every way out, a throw included, the parser is left with nowhere
  // to put body bytes: the string it was given may be gone (a handler's string freed by
  // the unwinding from running out of memory). A read that throws may stop the parser in
  // the middle of a step, so the body counts as failed from then on: nothing more is read
  // and the connection is closed after the answer.
  class Reading {
   public:
    explicit Reading(SocketBody& body) : body_(body), exceptions_(std::uncaught_exceptions()) {}
    ~Reading() {
      body_.parser_.sink = nullptr;
      body_.parser_.room = 0;
      if (std::uncaught_exceptions() > exceptions_) body_.threw_ = true;
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    SocketBody& body_;
    int exceptions_;
  };

  void sendContinue() {
    if (!expectContinue_ || continued_) return;
    continued_ = true;
    http::response<http::empty_body> cont{http::status::continue_, parser_.version};
    ErrorCode ec;
    http::write(wire_.socket, cont, ec);
  }

  void step(Got got) {
    switch (got) {
      case Got::progress:
        return;
      case Got::tooLong:
        broken_ = std::string(kFramingTooLong);
        return;
      case Got::malformed:
        broken_ = wire_.parseError.message();
        return;
      default:
        broken_ = std::string("unexpected EOF");
        return;
    }
  }

  std::unexpected<Error> breaks(std::string message) {
    broken_ = message;
    return fail(std::move(message));
  }

  Wire& wire_;
  RequestParser& parser_;
  bool expectContinue_;
  bool continued_ = false;
  bool threw_ = false;  // a read ended by throwing: see Reading
  std::optional<std::string> broken_;
};

// Takes the response by value to move its body (a screenshot can be megabytes) into the
// message instead of copying it.
bool sendResponse(tcp::socket& socket, HttpResponse response, int version, bool keepAlive,
                  bool headOnly) {
  http::response<http::string_body> msg{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers) msg.insert(name, value);
  msg.body() = std::move(response.body);
  msg.keep_alive(keepAlive);
  msg.prepare_payload();
  boost::system::error_code ec;
  if (headOnly) {
    http::response_serializer<http::string_body> sr{msg};
    http::write_header(socket, sr, ec);
  } else {
    http::write(socket, msg, ec);
  }
  return !ec;
}

void sendPlainError(tcp::socket& socket, int status, std::string_view text) {
  HttpResponse response;
  response.status = status;
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::string(text);
  (void)sendResponse(socket, std::move(response), 11, false, false);
}

bool hasExpectContinue(const HttpRequest& request) {
  return equalFold(request.header("Expect").value_or(""), "100-continue");
}

// A client may still be sending a body nobody read (one over the limit, say). Closing
// with unread data resets the connection, and the reset can destroy the answer before
// the client has read it. So stop sending, then read and drop what still arrives until
// the client closes, goes quiet, or has sent too much.
void lingerBeforeClose(tcp::socket& socket) {
  ErrorCode ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const int fd = socket.native_handle();
  const Deadline deadline(kLingerTotal, kLingerQuiet);
  std::size_t dropped = 0;
  char buf[65536];
  while (dropped < kLingerLimit && deadline.waitReadable(fd)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

// Whether an accept error says that the listener itself is gone (closed, shut down, not a
// listening socket). Every other error passes: a full table of open files, a connection
// the network lost before it was taken, a moment without memory.
bool listenerBroken(const ErrorCode& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
         ec == asio::error::invalid_argument;
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(const Router& r) : router(r), acceptor(io) {}

  const Router& router;
  asio::io_context io;
  tcp::acceptor acceptor;
  uint16_t boundPort = 0;

  std::mutex mu;
  std::condition_variable idle;
  std::set<int> liveSockets;  // native handles of open connections, guarded by mu
  std::size_t threads = 0;    // connection threads still running, guarded by mu
  bool stopping = false;      // guarded by mu

  void startConnection(std::unique_ptr<tcp::socket> socket);
  void serveConnection(std::unique_ptr<tcp::socket> socket);
  bool serveOne(Wire& wire);
};

// Hands an accepted connection to a thread of its own; called with `mu` held. When memory
// or a thread cannot be had, that one connection is dropped (its socket closes as it goes)
// and the server goes on.
void HttpServer::Impl::startConnection(std::unique_ptr<tcp::socket> socket) {
  const int fd = socket->native_handle();
  try {
    liveSockets.insert(fd);
  } catch (const std::exception&) {
    return;
  }
  ++threads;
  try {
    std::thread([this, sock = std::move(socket)]() mutable {
      prepareThreadForExceptions();
      serveConnection(std::move(sock));
    }).detach();
  } catch (const std::exception&) {
    liveSockets.erase(fd);
    --threads;
  }
}

bool HttpServer::Impl::serveOne(Wire& wire) {
  wire.trim();
  RequestParser parser;
  while (!parser.is_header_done()) {
    switch (wire.advance(parser, kRequestHeadLimit)) {
      case Got::progress:
        continue;
      case Got::closed:
        return false;
      case Got::tooLong:
        sendPlainError(wire.socket, 431, "431 Request Header Fields Too Large");
        return false;
      default:
        sendPlainError(wire.socket, 400, "400 Bad Request");
        return false;
    }
  }
  wire.trim();

  HttpRequest& request = parser.request;
  const int version = parser.version;
  const bool headOnly = request.method == "HEAD";
  bool keepAlive = parser.keep_alive();
  const bool pathOk = splitTarget(request.target, request.path, request.rawQuery);
  SocketBody body(wire, parser, hasExpectContinue(request));
  request.body = &body;

  HttpResponse response;
  bool threw = false;
  try {
    if (pathOk) {
      router.dispatch(request, response);
    } else {
      response.status = 400;
      response.setHeader("Content-Type", "text/plain; charset=utf-8");
      response.body = "400 Bad Request";
      keepAlive = false;
    }
  } catch (...) {
    threw = true;
  }
  if (threw) {
    HttpResponse failed;
    writeInternalError(failed);  // a fixed body: no JSON value is built while memory may be short
    (void)sendResponse(wire.socket, std::move(failed), version, false, headOnly);
    return false;
  }
  // The answer goes out before anything is done about the rest of the body: a client
  // that holds its body back still gets it at once.
  keepAlive = keepAlive && body.mayKeep();
  if (!sendResponse(wire.socket, std::move(response), version, keepAlive, headOnly)) return false;
  return keepAlive && body.drain();
}

void HttpServer::Impl::serveConnection(std::unique_ptr<tcp::socket> socket) {
  try {
    Wire wire(*socket);
    while (serveOne(wire)) {
    }
    lingerBeforeClose(*socket);
  } catch (...) {
    // Whatever escaped the transport ends this connection only.
  }
  // Everything that refers to this server (the socket uses its io_context) goes away under
  // the lock, so stop() cannot return, and the server be destroyed, before it is gone.
  std::lock_guard lock(mu);
  liveSockets.erase(socket->native_handle());
  ErrorCode ec;
  socket->shutdown(tcp::socket::shutdown_both, ec);
  socket->close(ec);
  socket.reset();
  --threads;
  idle.notify_all();
}

HttpServer::HttpServer(const Router& router) : impl_(std::make_unique<Impl>(router)) {}

HttpServer::~HttpServer() { stop(); }

Status HttpServer::listen(const std::string& address, uint16_t port) {
  const std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(address, ec);
  if (ec) return fail(where + "invalid address");
  tcp::endpoint endpoint(ip, port);
  auto& acceptor = impl_->acceptor;
  if (acceptor.open(endpoint.protocol(), ec)) return fail(where + "socket: " + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec)) {
    std::string reason = ec.message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    acceptor.close(ec);
    return fail(where + "bind: " + reason);
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    acceptor.close(ec);
    return fail(where + "listen: " + ec.message());
  }
  impl_->boundPort = acceptor.local_endpoint(ec).port();
  return {};
}

uint16_t HttpServer::port() const { return impl_->boundPort; }

Status HttpServer::serve() {
  Impl& s = *impl_;
  constexpr std::chrono::milliseconds kFirstPause{5};
  auto pause = kFirstPause;
  for (;;) {
    std::unique_ptr<tcp::socket> socket;
    ErrorCode ec;
    try {
      socket = std::make_unique<tcp::socket>(s.io);
      s.acceptor.accept(*socket, ec);
    } catch (const std::exception&) {
      // Memory for the socket or its registration; an accepted descriptor is closed again.
      ec = asio::error::no_memory;
    }
    std::unique_lock lock(s.mu);
    if (s.stopping) return {};
    if (ec) {
      lock.unlock();
      if (listenerBroken(ec)) return fail("accept tcp: " + ec.message());
      // Give whatever ran short a moment to come back, then keep serving.
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    pause = kFirstPause;
    socket->set_option(tcp::no_delay(true), ec);
    s.startConnection(std::move(socket));
  }
}

void HttpServer::stop() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (!s.stopping) {
    s.stopping = true;
    // shutdown() wakes a thread blocked in accept() or read() without racing on the
    // objects that thread owns.
    if (s.acceptor.is_open()) ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
    for (int fd : s.liveSockets) ::shutdown(fd, SHUT_RDWR);
  }
  s.idle.wait(lock, [&] { return s.threads == 0; });
}

}  // namespace vorlane::agent
