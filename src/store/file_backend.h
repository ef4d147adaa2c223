#pragma once
// `FileBackend`: the service's client of the object store (brevant-store), where each vop has
// a file area in one bucket. Built once at start-up from VOPS_FILE_URL, VOPS_FILE_TOKEN and
// VOPS_FILE_BUCKET and never changed; a copy shares the HTTP client and its connections.
#include <boost/url/url.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "error/result.h"
#include "http/client.h"

namespace brevant_vops::store {

// The object store's calls: 3 s to connect, 30 s for a whole exchange, body included.
inline constexpr std::chrono::seconds file_connect_timeout{3};
inline constexpr std::chrono::seconds file_request_timeout{30};

class FileBackend {
 public:
  // In this order: a URL that does not parse, 400 "Invalid brevant-store service URL."; a
  // scheme other than http or https, a user name, a password, a query (a bare "?" too), a
  // fragment, an empty token, or a bucket that is not a DNS label of 3 to 32 bytes, 400
  // "Configure a brevant-store HTTP URL, credential and 3–32 character bucket name."; an HTTP
  // client that cannot be built, 500 INTERNAL_ERROR. The URL may carry a path prefix.
  static Result<FileBackend> create(std::string_view base_url, std::string token,
                                    std::string bucket);

  const boost::urls::url& base_url() const { return base_url_; }
  const std::string& bucket() const { return bucket_; }
  // Sent as "Bearer " + token on every request; never logged.
  const std::string& token() const { return token_; }
  const std::shared_ptr<http::Client>& client() const { return client_; }

 private:
  FileBackend(boost::urls::url base_url, std::string token, std::string bucket,
              std::shared_ptr<http::Client> client)
      : base_url_(std::move(base_url)),
        token_(std::move(token)),
        bucket_(std::move(bucket)),
        client_(std::move(client)) {}

  boost::urls::url base_url_;
  std::string token_;
  std::string bucket_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace brevant_vops::store
