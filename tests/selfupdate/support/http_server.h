// A tiny HTTP/1.1 server for tests and benchmarks: one thread accepts on 127.0.0.1 at an
// ephemeral port, each connection is answered on its own thread by a handler and then
// closed. Responses can be slowed down, cut short, or streamed from a generator so that a
// large body never sits in memory. The server stops (and joins every thread) on
// destruction; slow responses notice the stop between chunks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorlane::selfupdate::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL when sent to a proxy
  std::string head;    // the whole request head, for header checks

  std::string header(const std::string& name) const {
    std::string lowerHead, lowerName;
    for (char c : head) lowerHead.push_back(static_cast<char>(std::tolower(c)));
    for (char c : name) lowerName.push_back(static_cast<char>(std::tolower(c)));
    std::size_t pos = lowerHead.find("\r\n" + lowerName + ":");
    if (pos == std::string::npos) return {};
    std::size_t start = pos + 2 + name.size() + 1;
    std::size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Declared Content-Length; defaults to the body's (or the generator's) size.
  std::optional<std::size_t> contentLength;
  // Delay before the status line, and between body chunks of `chunkSize` bytes.
  std::chrono::milliseconds headerDelay{0};
  std::chrono::milliseconds chunkDelay{0};
  std::size_t chunkSize = 0;  // 0: the body in one write
  // Streams `generatedSize` bytes from `generate(offset, buffer, size)` instead of `body`.
  std::size_t generatedSize = 0;
  std::function<void(std::size_t offset, char* buffer, std::size_t size)> generate;
  // When set, sent verbatim in place of everything above (for framings such as chunked).
  std::string raw;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~HttpServer() {
    stopping_ = true;
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
  }

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      if (stopping_) return false;
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void pause(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      if (stopping_) break;
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    HttpRequest request;
    request.head = head;
    std::size_t sp1 = head.find(' ');
    std::size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      request.method = head.substr(0, sp1);
      request.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    HttpResponse response = handler_(request);
    respond(fd, response);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void respond(int fd, const HttpResponse& r) {
    pause(r.headerDelay);
    if (!r.raw.empty()) {
      (void)sendAll(fd, r.raw.data(), r.raw.size());
      return;
    }
    const std::size_t size = r.generate ? r.generatedSize : r.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Status\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(r.contentLength.value_or(size)) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!sendAll(fd, head.data(), head.size())) return;
    const std::size_t chunk = r.chunkSize > 0 ? r.chunkSize : (r.generate ? 64 * 1024 : size);
    std::vector<char> scratch(r.generate ? chunk : 0);
    for (std::size_t offset = 0; offset < size; offset += chunk) {
      if (offset > 0) pause(r.chunkDelay);
      std::size_t n = std::min(chunk, size - offset);
      const char* data = r.body.data() + offset;
      if (r.generate) {
        r.generate(offset, scratch.data(), n);
        data = scratch.data();
      }
      if (!sendAll(fd, data, n)) return;
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<HttpRequest> requests_;
};

}  // namespace vorlane::selfupdate::testing
