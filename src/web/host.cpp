#include "web/host.h"

#include <algorithm>

namespace brevant_vops::web {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

ApiError invalid_host() { return ApiError::invalid("The Host header is invalid."); }

// Characters a URI may hold (RFC 3986 unreserved, gen-delims and sub-delims); '%' is judged
// by where it stands.
bool uri_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The host of a URI authority (userinfo@host:port), or nothing when the text is no authority.
// The port is neither parsed nor checked: a proxy may pass any text there and only the host
// decides where a request goes.
std::optional<std::string_view> authority_host(std::string_view value) {
  if (value.empty()) return std::nullopt;
  constexpr int max_colons = 8;  // an IPv6 literal and its port
  int colons = 0;
  bool open_bracket = false;
  bool close_bracket = false;
  bool percent = false;
  std::optional<std::size_t> at_sign;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '%') {
      // Allowed in the user information only; cleared when an '@' follows.
      percent = true;
      continue;
    }
    if (!uri_char(c) || c == '/' || c == '?' || c == '#') return std::nullopt;
    switch (c) {
      case ':':
        if (++colons > max_colons) return std::nullopt;
        break;
      case '[':
        if (percent || open_bracket) return std::nullopt;
        open_bracket = true;
        break;
      case ']':
        if (!open_bracket || close_bracket) return std::nullopt;
        close_bracket = true;
        colons = 0;  // they belonged to the IPv6 literal
        percent = false;
        break;
      case '@':
        at_sign = i;
        colons = 0;  // they belonged to the user information
        percent = false;
        break;
      default:
        break;
    }
  }
  if (open_bracket != close_bracket) return std::nullopt;
  if (colons > 1) return std::nullopt;
  if (at_sign && *at_sign == value.size() - 1) return std::nullopt;
  if (percent) return std::nullopt;

  std::string_view host_port = at_sign ? value.substr(*at_sign + 1) : value;
  if (host_port.starts_with('[')) {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host_port.substr(close + 1);
    // An IP literal is the whole host: only a port may follow it.
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    return host_port.substr(0, close + 1);
  }
  std::string_view host = host_port.substr(0, host_port.find(':'));
  // Brackets belong around an IP literal only; "a[::1]" is no host.
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

Result<std::string> request_host(const Headers& headers) {
  const std::string* host_value = nullptr;
  std::size_t hosts = 0;
  for (const auto& [name, value] : headers) {
    if (same_name(name, "x-vops-test-host"))
      return std::unexpected(ApiError::invalid("The Host override is available only in tests."));
  }
  for (const auto& [name, value] : headers) {
    if (same_name(name, "host")) {
      ++hosts;
      host_value = &value;
    }
  }
  if (hosts != 1) return std::unexpected(ApiError::invalid("Supply exactly one Host header."));

  for (unsigned char c : *host_value)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::unexpected(invalid_host());

  auto host = authority_host(*host_value);
  if (!host) return std::unexpected(invalid_host());
  while (!host->empty() && host->back() == '.') host->remove_suffix(1);
  if (host->empty()) return std::unexpected(invalid_host());

  std::string normalised(*host);
  for (auto& c : normalised)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (normalised.find_first_of(",@") != std::string::npos) return std::unexpected(invalid_host());
  return normalised;
}

}  // namespace brevant_vops::web
