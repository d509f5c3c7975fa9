// Proxy selection from the environment for the update downloads. libcurl would read the
// variables itself, but with its own rules (lower-case only for http, no loopback
// exception); choosing here and always setting the proxy explicitly keeps one policy.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/text.h"
#include "selfupdate/fetch.h"
#include "selfupdate/url.h"

namespace vorlane::selfupdate {

namespace {

struct IpAddress {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<IpAddress> parseIp(std::string text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  IpAddress ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool prefixMatches(const IpAddress& a, const IpAddress& b, int bits) {
  if (a.family != b.family || bits < 0 || bits > a.bits()) return false;
  int full = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<std::size_t>(full)) != 0) {
    return false;
  }
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (b.bytes[full] & mask);
}

// Every spelling of this machine that the connection would reach directly: localhost (also
// with the root's trailing dot), 127.0.0.0/8 in any form the resolver accepts (127.1,
// 0x7f.1, 2130706433), ::1, and 127.0.0.0/8 mapped into IPv6 (::ffff:127.0.0.1,
// ::ffff:7f00:1), with or without an IPv6 zone. `host` is lower case, IPv6 without brackets.
bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "localhost.") return true;
  in_addr v4{};
  if (host.find(':') == std::string::npos && ::inet_aton(host.c_str(), &v4) != 0) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  // A zone ("%25lo0") says which interface, not which address.
  auto ip = parseIp(host.substr(0, host.find('%')));
  if (!ip || ip->family != AF_INET6) return false;
  static const auto v6Loopback = parseIp("::1");
  static const auto v4Mapped = parseIp("::ffff:127.0.0.0");
  return prefixMatches(*ip, *v6Loopback, 128) || prefixMatches(*ip, *v4Mapped, 104);
}

std::string lookup(const EnvLookup& getenv, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    std::optional<std::string> value;
    if (getenv) {
      value = getenv(name);
    } else if (const char* raw = std::getenv(name)) {
      value = std::string(raw);
    }
    if (value && !value->empty()) return *value;
  }
  return {};
}

// One no_proxy entry against the request's host (lower case, IPv6 without brackets) and
// port. Entries follow the common conventions: "*", CIDR blocks, IP addresses, host names
// (matching subdomains too), ".suffix" or "*.suffix" (subdomains only), each with an
// optional ":port".
bool entryMatches(std::string entry, const std::string& host, const std::string& port) {
  if (entry == "*") return true;
  auto hostIp = parseIp(host);
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto network = parseIp(entry.substr(0, slash));
    std::string bitsText = entry.substr(slash + 1);
    if (!network || !hostIp || bitsText.empty() || bitsText.size() > 3) return false;
    for (char c : bitsText) {
      if (c < '0' || c > '9') return false;
    }
    return prefixMatches(*hostIp, *network, std::stoi(bitsText));
  }
  if (auto ip = parseIp(entry)) return hostIp && prefixMatches(*hostIp, *ip, ip->bits());
  std::string entryPort;
  if (entry.starts_with("[")) {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    auto ip = parseIp(entry.substr(0, close + 1));
    if (!ip || !hostIp || !prefixMatches(*hostIp, *ip, ip->bits())) return false;
    return entryPort.empty() || entryPort == port;
  }
  if (auto colon = entry.rfind(':'); colon != std::string::npos) {
    entryPort = entry.substr(colon + 1);
    entry.resize(colon);
    if (auto ip = parseIp(entry)) {
      return hostIp && prefixMatches(*hostIp, *ip, ip->bits()) && entryPort == port;
    }
  }
  if (!entryPort.empty() && entryPort != port) return false;
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.starts_with(".")) return host.size() > entry.size() && host.ends_with(entry);
  return host == entry || (host.size() > entry.size() && host.ends_with("." + entry));
}

bool noProxyMatches(const std::string& list, const std::string& host, const std::string& port) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = text::toLowerAscii(text::trim(list.substr(start, comma - start)));
    if (!entry.empty() && entryMatches(entry, host, port)) return true;
    start = comma + 1;
  }
  return false;
}

}  // namespace

std::string proxyForURL(std::string_view url, const EnvLookup& getenv) {
  auto parts = splitURL(url);
  if (!parts) return {};
  std::string host = text::toLowerAscii(parts->host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || isLoopback(host)) return {};
  std::string proxy;
  if (parts->scheme == "http") {
    proxy = lookup(getenv, "http_proxy", "HTTP_PROXY");
  } else if (parts->scheme == "https") {
    proxy = lookup(getenv, "https_proxy", "HTTPS_PROXY");
  }
  if (proxy.empty()) return {};
  std::string port = parts->port.empty() ? (parts->scheme == "https" ? "443" : "80") : parts->port;
  if (noProxyMatches(lookup(getenv, "no_proxy", "NO_PROXY"), host, port)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace vorlane::selfupdate
