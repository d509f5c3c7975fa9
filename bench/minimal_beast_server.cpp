// The reference for the load figures of bench/run_http_load.sh: the smallest Boost.Beast
// server that answers like the agent. Same transport model as the agent (one thread per
// connection, blocking reads and writes, persistent connections), same answer bytes (each
// route's body is read from a file captured from the running agent, sent as
// "application/json" through a Beast response), but no routing table, key check, report or
// JSON work: what is left is Beast's parsing and serialising over loopback.
//
//   bench_minimal_beast_server [--port=N] --route=/health=FILE [--route=/info=FILE ...]
//
// Listens on 127.0.0.1 only; port 0 (the default) picks a free port. Prints
// "listening on 127.0.0.1:PORT" on standard error once it accepts, then runs until killed.
// Unknown paths get a plain-text 404.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using Routes = std::map<std::string, std::string, std::less<>>;

void serveConnection(tcp::socket socket, const Routes& routes) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) break;
    http::response<http::string_body> response;
    response.version(request.version());
    auto route = routes.find(std::string_view(request.target()));
    if (route != routes.end()) {
      response.result(http::status::ok);
      response.set(http::field::content_type, "application/json");
      response.body() = route->second;
    } else {
      response.result(http::status::not_found);
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = "404 page not found\n";
    }
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !request.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: bench_minimal_beast_server [--port=N] --route=/path=BODYFILE ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  Routes routes;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--port=")) {
      char* end = nullptr;
      port = std::strtoul(arg.c_str() + 7, &end, 10);
      if (*end != '\0' || port > 65535) return usage();
    } else if (arg.starts_with("--route=")) {
      const std::string spec = arg.substr(8);
      const std::size_t eq = spec.find('=');
      if (eq == std::string::npos || !spec.starts_with("/")) return usage();
      std::string body;
      if (!readFile(spec.substr(eq + 1), body)) {
        std::fprintf(stderr, "bench_minimal_beast_server: cannot read %s\n",
                     spec.substr(eq + 1).c_str());
        return 1;
      }
      routes[spec.substr(0, eq)] = std::move(body);
    } else {
      return usage();
    }
  }
  if (routes.empty()) return usage();

  try {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                           static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::fprintf(stderr, "listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
    std::fflush(stderr);
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) {
        // Out of descriptors or similar: let the load ease instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::thread(serveConnection, std::move(socket), std::cref(routes)).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_minimal_beast_server: %s\n", e.what());
    return 1;
  }
}
