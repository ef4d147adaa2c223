/*
 * Serves a vop's file area by fetching a FileBackend from the vop store on each call and turning
 * its results into responses. Single-file routes parse the `key` query parameter first, so a
 * missing key is refused before anything else. Writes then read at most write_bound body bytes
 * before the store is consulted. The archive route wraps the store's ArchiveStream in an
 * ArchiveBody, so the response pulls tar chunks as it is written. HEAD runs only the listing and
 * archive checks and returns the same headers without a body.
 */
#include "web/control/vop_resource_files.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json/strict.h"
#include "store/file_backend.h"
#include "store/file_export.h"
#include "store/vop_store.h"
#include "web/message.h"
#include "web/extract.h"

namespace brevant_vops::web::vop_files {

namespace {

// Every file written through these routes, whatever its key.
constexpr std::size_t write_bound = 2097152;
// Used when the request has no content-type, or one that usable_type rejects.
constexpr std::string_view default_type = "application/octet-stream";

// Without a vop store the answer is 503 FILE_STORE_NOT_CONFIGURED. Otherwise a fresh backend value
// comes from the store on each call.
Result<store::FileBackend> backend(const ResourceCall& call) {
  if (!call.state.vops)
    return std::unexpected(ApiError(
        503, "FILE_STORE_NOT_CONFIGURED",
        "Configure the service's brevant-store URL, dedicated storage credential and bucket."));
  return call.state.vops->file_backend();
}

// Visible ASCII, spaces and tabs only; anything else gets the default.
std::string usable_type(const std::string* value) {
  if (!value) return std::string(default_type);
  for (unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return std::string(default_type);
  return *value;
}

class ArchiveBody final : public BodyStream {
 public:
  explicit ArchiveBody(std::shared_ptr<store::ArchiveStream> archive)
      : archive_(std::move(archive)) {}
  // Passes each chunk or error string through unchanged; the wrapper only holds a shared ownership
  // of the archive for the body's lifetime.
  boost::asio::awaitable<std::expected<std::string, std::string>> next() override {
    co_return co_await archive_->next();
  }

 private:
  std::shared_ptr<store::ArchiveStream> archive_;
};

// Shared by GET and HEAD, so both advertise the same type and filename.
Response archive_response() {
  Response response;
  response.set_header("content-type", "application/x-tar");
  response.set_header("content-disposition", "attachment; filename=files.tar");
  return response;
}

}  // namespace

boost::asio::awaitable<Result<Response>> list(ResourceCall call) {
  BV_CO_TRY(store::FileBackend files, backend(call));
  BV_CO_TRY(std::vector<store::FileInfo> listed, co_await files.list(call.org_id, call.vop_id));
  json::Value entries = json::Value::array();
  // Entries keep the order the backend listed them in.
  for (const store::FileInfo& info : listed) entries.push_back(info.to_json());
  co_return Response::json(200, json::write(json::Value{{"files", std::move(entries)}}));
}

boost::asio::awaitable<Result<Response>> archive(ResourceCall call) {
  BV_CO_TRY(store::FileBackend files, backend(call));
  if (call.request.head.method == "HEAD") {
    // The same checks as GET, but no task: nobody would read what it fetches.
    BV_CO_TRY(std::vector<store::FileInfo> listed, co_await files.list(call.org_id, call.vop_id));
    BV_CO_TRY_VOID(store::check_archive(listed));
    // Headers only: no stream is attached, so no archive is built.
    co_return archive_response();
  }
  BV_CO_TRY(std::shared_ptr<store::ArchiveStream> stream,
            co_await files.export_archive(call.org_id, call.vop_id));
  Response response = archive_response();
  // The archive is read only while the response is being written, after the status has been
  // chosen.
  response.stream = std::make_shared<ArchiveBody>(std::move(stream));
  co_return response;
}

boost::asio::awaitable<Result<Response>> read(ResourceCall call) {
  // The key is required before the backend is looked up, so a missing key is refused even when
  // there is no store.
  BV_CO_TRY(std::string key, query_key(call.request.head));
  BV_CO_TRY(store::FileBackend files, backend(call));
  // `get` checks the key (400) before it asks the store.
  BV_CO_TRY(store::StoredObject object, co_await files.get(call.org_id, call.vop_id, key));
  Response response;
  // The stored content type is echoed back. The fixed filename "blob" keeps the key itself out of
  // the header.
  response.set_header("content-type", object.content_type);
  response.set_header("content-disposition", "attachment; filename=blob");
  response.body = std::move(object.bytes);
  co_return response;
}

boost::asio::awaitable<Result<Response>> write(ResourceCall call) {
  BV_CO_TRY(std::string key, query_key(call.request.head));
  // `header` gives null when the header is absent, and usable_type maps null to the default type.
  std::string content_type = usable_type(call.request.head.header("content-type"));
  // The bound is 2097152 bytes (2 MiB). Any empty result from read_body is reported as 413.
  auto bytes = co_await call.request.read_body(write_bound);
  if (!bytes)
    co_return std::unexpected(ApiError(413, "STORE_TRANSPORT_LIMIT",
                                       "Files must fit the 2 MiB per-object transport bound."));
  // The store is checked only after the body is read, so an oversized body gets 413 even when no
  // store is configured.
  BV_CO_TRY(store::FileBackend files, backend(call));
  BV_CO_TRY_VOID(co_await files.put(call.org_id, call.vop_id, key, std::move(content_type),
                                    std::move(*bytes)));
  co_return Response::json(200, json::write(json::Value{{"key", key}, {"stored", true}}));
}

boost::asio::awaitable<Result<Response>> remove(ResourceCall call) {
  BV_CO_TRY(std::string key, query_key(call.request.head));
  // DELETE must carry no body, and this is checked before the store is looked up.
  BV_CO_TRY_VOID(co_await empty_body(std::move(call.request)));
  BV_CO_TRY(store::FileBackend files, backend(call));
  BV_CO_TRY_VOID(co_await files.remove(call.org_id, call.vop_id, key));
  co_return Response::json(200, json::write(json::Value{{"deleted", true}, {"key", key}}));
}

}  // namespace brevant_vops::web::vop_files
