#pragma once
// `FileBackend`: the service's client of the object store (brevant-store), where each vop has
// a file area in one bucket. Built once at start-up from VOPS_FILE_URL, VOPS_FILE_TOKEN and
// VOPS_FILE_BUCKET and never changed; a copy shares the HTTP client and its connections.
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"
#include "http/client.h"
#include "json/strict.h"
#include "model/uuid.h"

namespace brevant_vops::store {

class ArchiveStream;

// One stored object of a vop's file area, as listed: `key` is vop-relative; `size` as the
// store reports it; `last_modified` and `etag` passed through unchanged.
struct FileInfo {
  std::string key;
  std::uint64_t size = 0;
  std::optional<std::string> last_modified;
  std::optional<std::string> etag;

  // All four members, an absent value as null (members in byte order: etag, key,
  // last_modified, size).
  json::Value to_json() const;
  bool operator==(const FileInfo&) const = default;
};

// One object as read: its content type (the store's when printable, else
// "application/octet-stream") and its bytes.
struct StoredObject {
  std::string content_type;
  std::string bytes;
};

// The bound of one listing page, and of a whole listing's entries written as JSON.
inline constexpr std::uint64_t listing_bound = 2097152;
// The bound of one object: 30 MiB under "inbox/" (exactly those six bytes first), else 2 MiB.
// Writes and reads alike.
std::uint64_t object_bound(std::string_view key);

// A vop-relative key: `model::validate_path`, and no "%" (400 "Blob keys cannot contain
// percent escapes."), which keeps a key from ever meaning another one once the store decodes
// it.
Result<void> validate_key(std::string_view key);

// 502 FILE_STORE_FAILED: whatever the store refused or answered that could not be used. Its
// status, body and error text are never passed on or logged.
ApiError file_error();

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

  // The base URL's path (without its final "/"), then each segment percent-encoded as one
  // path segment; 500 INTERNAL_ERROR for a base that cannot take segments.
  Result<std::string> address(const std::vector<std::string>& segments) const;
  // {base}/v1/objects/{bucket}/{org}/{vop}/{key segments}, after `validate_key`.
  Result<std::string> object(const model::Uuid& org_id, const model::Uuid& vop_id,
                             std::string_view key) const;

  // Creates the bucket; "already there" (409) counts as done. Nothing is remembered: writes
  // and listings ensure it every time.
  boost::asio::awaitable<Result<void>> ensure_bucket() const;
  // In this order: the key; the key's bound (413 STORE_TRANSPORT_LIMIT); a content type with
  // a control byte (400 "Invalid content type."); the bucket; the write (502 when refused).
  boost::asio::awaitable<Result<void>> put(model::Uuid org_id, model::Uuid vop_id,
                                           std::string key, std::string content_type,
                                           std::string body) const;
  // The same, for bytes the caller keeps (an inbox attachment): sent without a copy.
  boost::asio::awaitable<Result<void>> put(model::Uuid org_id, model::Uuid vop_id,
                                           std::string key, std::string content_type,
                                           std::shared_ptr<const std::string> body) const;
  // The object within its key's bound: 404 NOT_FOUND when missing, 413 past the bound, 502
  // for anything else the store answers or fails to answer.
  boost::asio::awaitable<Result<StoredObject>> get(model::Uuid org_id, model::Uuid vop_id,
                                                   std::string key) const;
  // `FileBackend::delete`: 404 NOT_FOUND when missing, 502 otherwise.
  boost::asio::awaitable<Result<void>> remove(model::Uuid org_id, model::Uuid vop_id,
                                              std::string key) const;
  // `remove` for a clean-up (expired inbox attachments): an object already gone is done.
  boost::asio::awaitable<Result<void>> remove_if_present(model::Uuid org_id, model::Uuid vop_id,
                                                         std::string key) const;
  // Every object of the vop's area over all listing pages, sorted by key bytes. A page over
  // 2 MiB, or entries over 2 MiB of JSON together, is 413; a page that does not read, a key
  // outside the vop's prefix or repeated, an empty truncated page, or a missing or repeated
  // continuation token is 502. Nothing gathered is returned on failure.
  boost::asio::awaitable<Result<std::vector<FileInfo>>> list(model::Uuid org_id,
                                                             model::Uuid vop_id) const;

  // One exchange whose reply body is read within `limit` bytes (413 STORE_TRANSPORT_LIMIT
  // past it, a body of exactly `limit` accepted); a transport failure or time-out is 502.
  boost::asio::awaitable<Result<http::Reply>> bounded(http::Request request,
                                                      std::uint64_t limit) const;

  // `FileBackend::export`: the vop's files as one ustar archive, streamed. The listing and
  // every header are checked first, so their refusals (the listing's, 422
  // TAR_PATH_UNSUPPORTED) come back before any byte; then a detached task fetches the objects
  // one at a time behind a channel of two pieces. A failure after that interrupts the stream
  // (file_export.h).
  boost::asio::awaitable<Result<std::shared_ptr<ArchiveStream>>> export_archive(
      model::Uuid org_id, model::Uuid vop_id) const;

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
