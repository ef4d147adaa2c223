/*
 * Checks two framing details of a parsed request head. transfer_coding_refusal splits every
 * Transfer-Encoding value on commas and accepts only when chunked is last and named exactly once,
 * the request is HTTP/1.1, and the parser also framed the body as chunked. to_origin_form rewrites
 * an absolute http or https target into a path-and-query target and replaces the Host header value
 * with the target's authority.
 */
#include "web/server/request_framing.h"
#include "model/text.h"

#include <boost/url/parse.hpp>

namespace brevant_vops::web {

namespace {

std::string_view trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<ApiError> transfer_coding_refusal(const std::vector<std::string_view>& values,
                                                unsigned version, bool parser_chunked) {
  // No Transfer-Encoding header means there is nothing to refuse.
  if (values.empty()) return std::nullopt;
  std::vector<std::string_view> codings;
  for (std::string_view value : values) {
    for (;;) {
      auto comma = value.find(',');
      // Empty list elements are allowed and mean nothing.
      if (auto coding = trimmed(value.substr(0, comma)); !coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  // For example, "gzip, chunked" passes, "chunked, gzip" fails the last-coding test and "chunked,
  // Chunked" fails the count; the matching ignores case.
  const auto chunked = std::count_if(codings.begin(), codings.end(),
                                     [](std::string_view c) { return model::text::ascii_iequals(c, "chunked"); });
  // Once any value is present, a version other than 11, a list with only empty elements, or a
  // parser that did not frame the body as chunked is refused.
  const bool sound = version == 11 && !codings.empty() && model::text::ascii_iequals(codings.back(), "chunked") &&
                     chunked == 1 && parser_chunked;
  if (sound) return std::nullopt;
  return ApiError::invalid(
      "The request's Transfer-Encoding must end with chunked, named once, on HTTP/1.1.");
}

std::optional<ApiError> to_origin_form(Head& head) {
  // Origin-form, empty and "*" targets are left as they are.
  if (head.target.empty() || head.target.front() == '/' || head.target == "*") return std::nullopt;
  auto uri = boost::urls::parse_absolute_uri(head.target);
  if (!uri || !uri->has_authority()) {
    // Routing reads any target holding "://" as absolute form; one that does not parse as such
    // must not reach it. Anything else (say "foo" or "host:443") names no host to disagree
    // with and is routed like any other unknown path.
    if (head.target.find("://") != std::string::npos)
      return ApiError::invalid("The request target is not a valid absolute URL.");
    return std::nullopt;
  }
  const auto scheme = uri->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return ApiError::invalid("An absolute request target must be an http or https URL.");
  if (uri->has_userinfo() || uri->encoded_host().empty())
    return ApiError::invalid("An absolute request target must name a host and nothing before it.");
  std::string authority(uri->encoded_host_and_port());
  std::string target(uri->encoded_path());
  if (target.empty()) target = "/";
  if (uri->has_query()) target += "?" + std::string(uri->encoded_query());
  // Every header named exactly "host" is overwritten, so the Host value can no longer disagree
  // with the absolute target.
  for (auto& [name, value] : head.headers)
    if (name == "host") value = authority;
  head.target = std::move(target);
  return std::nullopt;
}

}  // namespace brevant_vops::web
