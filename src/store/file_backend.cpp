#include "store/file_backend.h"

#include <boost/url/parse.hpp>

#include "model/validate.h"

namespace brevant_vops::store {

namespace {

bool web_scheme(boost::urls::scheme scheme) {
  return scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
}

}  // namespace

Result<FileBackend> FileBackend::create(std::string_view base_url, std::string token,
                                        std::string bucket) {
  auto parsed = boost::urls::parse_uri(base_url);
  // An http or https address without a host is no address at all, as a browser reads it.
  if (!parsed || (web_scheme(parsed->scheme_id()) &&
                  (!parsed->has_authority() || parsed->encoded_host().empty())))
    return std::unexpected(ApiError::invalid("Invalid brevant-store service URL."));
  if (!web_scheme(parsed->scheme_id()) || !parsed->encoded_user().empty() ||
      !parsed->encoded_password().empty() || parsed->has_query() || parsed->has_fragment() ||
      token.empty() || bucket.size() < 3 || bucket.size() > 32 || !model::valid_label(bucket))
    return std::unexpected(ApiError::invalid(
        "Configure a brevant-store HTTP URL, credential and 3–32 character bucket name."));

  http::ClientOptions options;
  options.timeout = file_request_timeout;
  options.connect_timeout = file_connect_timeout;
  auto client = http::Client::create(options);
  if (!client) return std::unexpected(ApiError::internal());
  return FileBackend(boost::urls::url(*parsed), std::move(token), std::move(bucket),
                     std::move(*client));
}

}  // namespace brevant_vops::store
