// The only translation unit that includes Boost.Beast: everything else sees the plain
// request and response of http_message.h.
#include "http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace vorlane::agent {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
constexpr std::size_t kDrainLimit = 256 * 1024;
// Closing: how long, and how much, of what a client still sends is read and dropped.
constexpr std::chrono::milliseconds kLingerTotal{2000};
constexpr std::chrono::milliseconds kLingerQuiet{500};
constexpr std::size_t kLingerLimit = 16u << 20;

using HeaderParser = http::request_parser<http::empty_body>;
using BodyParser = http::request_parser<http::string_body>;

// The body of one request, pulled from the socket on demand.
class SocketBody final : public BodySource {
 public:
  SocketBody(tcp::socket& socket, boost::beast::flat_buffer& buffer, HeaderParser& header,
             bool expectContinue, int version)
      : socket_(socket),
        buffer_(buffer),
        header_(header),
        expectContinue_(expectContinue),
        version_(version) {}

  Result<std::string> readAll(std::size_t limit) override {
    if (broken_) return fail(*broken_);
    BodyParser& p = parser();
    if (auto length = p.content_length(); length && *length > limit) {
      broken_ = std::string(kBodyTooLarge);
      return fail(*broken_);
    }
    while (!p.is_done()) {
      if (!readSome()) return fail(*broken_);
      if (p.get().body().size() > limit) {
        broken_ = std::string(kBodyTooLarge);
        return fail(*broken_);
      }
    }
    return p.get().body();
  }

  Result<std::string> readPrefix(std::size_t max) override {
    if (broken_) return fail(*broken_);
    BodyParser& p = parser();
    while (!p.is_done() && p.get().body().size() < max) {
      if (!readSome()) return fail(*broken_);
    }
    const std::string& body = p.get().body();
    return body.substr(0, std::min(max, body.size()));
  }

  // After the handler: reads what is left of a modest body so the connection can carry
  // the next request. False when the connection must be closed instead.
  bool drain() {
    if (broken_) return false;
    if (!body_ && header_.is_done()) return true;
    // The client waits for our word before sending a body nobody asked for: close instead.
    if (!body_ && expectContinue_) return false;
    BodyParser& p = parser();
    while (!p.is_done()) {
      if (p.get().body().size() > kDrainLimit) return false;
      if (!readSome()) return false;
    }
    return true;
  }

 private:
  BodyParser& parser() {
    if (!body_) {
      body_.emplace(std::move(header_));
      body_->body_limit(boost::none);
      if (expectContinue_ && !body_->is_done()) {
        http::response<http::empty_body> cont{http::status::continue_, version_};
        boost::system::error_code ec;
        http::write(socket_, cont, ec);
      }
    }
    return *body_;
  }

  bool readSome() {
    boost::system::error_code ec;
    http::read_some(socket_, buffer_, *body_, ec);
    if (ec) {
      broken_ = ec == http::error::partial_message || ec == http::error::end_of_stream
                    ? std::string("unexpected EOF")
                    : ec.message();
      return false;
    }
    return true;
  }

  tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  HeaderParser& header_;
  bool expectContinue_;
  int version_;
  std::optional<BodyParser> body_;
  std::optional<std::string> broken_;
};

HttpRequest toRequest(const http::request<http::empty_body>& msg, bool& pathOk) {
  HttpRequest request;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  pathOk = splitTarget(request.target, request.path, request.rawQuery);
  for (const auto& field : msg) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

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

bool hasExpectContinue(const http::request<http::empty_body>& msg) {
  auto it = msg.find(http::field::expect);
  if (it == msg.end()) return false;
  std::string value(it->value());
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value == "100-continue";
}

// A client may still be sending a body nobody read (one over the limit, say). Closing
// with unread data resets the connection, and the reset can destroy the answer before
// the client has read it. So stop sending, then read and drop what still arrives until
// the client closes, goes quiet, or has sent too much.
void lingerBeforeClose(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const int fd = socket.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + kLingerTotal;
  std::size_t dropped = 0;
  char buf[65536];
  while (dropped < kLingerLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kLingerQuiet).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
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

  void serveConnection(std::unique_ptr<tcp::socket> socket);
  bool serveOne(tcp::socket& socket, boost::beast::flat_buffer& buffer);
};

bool HttpServer::Impl::serveOne(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  HeaderParser header;
  header.header_limit(kHeaderLimit);
  header.body_limit(boost::none);
  boost::system::error_code ec;
  http::read_header(socket, buffer, header, ec);
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
      ec == asio::error::bad_descriptor) {
    return false;
  }
  if (ec == http::error::header_limit) {
    sendPlainError(socket, 431, "431 Request Header Fields Too Large");
    return false;
  }
  if (ec) {
    sendPlainError(socket, 400, "400 Bad Request");
    return false;
  }

  const auto& msg = header.get();
  const int version = static_cast<int>(msg.version());
  const bool headOnly = msg.method_string() == "HEAD";
  bool keepAlive = msg.keep_alive();
  bool pathOk = true;
  HttpRequest request = toRequest(msg, pathOk);
  SocketBody body(socket, buffer, header, hasExpectContinue(msg), version);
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
    writeJSONStatus(failed, 500, errorObject("internal error"));
    (void)sendResponse(socket, std::move(failed), version, false, headOnly);
    return false;
  }
  if (keepAlive && !body.drain()) keepAlive = false;
  if (!sendResponse(socket, std::move(response), version, keepAlive, headOnly)) return false;
  return keepAlive;
}

void HttpServer::Impl::serveConnection(std::unique_ptr<tcp::socket> socket) {
  try {
    boost::beast::flat_buffer buffer;
    while (serveOne(*socket, buffer)) {
    }
    lingerBeforeClose(*socket);
  } catch (...) {
    // Whatever escaped the transport ends this connection only.
  }
  // Everything that refers to this server (the socket uses its io_context) goes away under
  // the lock, so stop() cannot return, and the server be destroyed, before it is gone.
  std::lock_guard lock(mu);
  liveSockets.erase(socket->native_handle());
  boost::system::error_code ec;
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
  auto transientDelay = std::chrono::milliseconds(5);
  for (;;) {
    tcp::socket socket(s.io);
    boost::system::error_code ec;
    s.acceptor.accept(socket, ec);
    std::unique_lock lock(s.mu);
    if (s.stopping) return {};
    if (ec) {
      lock.unlock();
      // Out of descriptors or an aborted handshake: wait a little and keep serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::interrupted) {
        std::this_thread::sleep_for(transientDelay);
        transientDelay = std::min(transientDelay * 2, std::chrono::milliseconds(1000));
        continue;
      }
      return fail("accept tcp: " + ec.message());
    }
    transientDelay = std::chrono::milliseconds(5);
    socket.set_option(tcp::no_delay(true), ec);
    const int fd = socket.native_handle();
    s.liveSockets.insert(fd);
    ++s.threads;
    try {
      std::thread([&s, sock = std::make_unique<tcp::socket>(std::move(socket))]() mutable {
        s.serveConnection(std::move(sock));
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it: the socket went down with the lambda that held it.
      s.liveSockets.erase(fd);
      --s.threads;
    }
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
