// Order of checks: the worker's token, the recipient and delivery headers, the recipient's vop,
// and only then the method and path, so a wrong route is reported only to an authenticated
// worker that named an existing vop. Bodies are read last, after all of that.
#include "triggers/http/internal.h"

#include <memory>

#include "json/strict.h"
#include "triggers/http/request.h"
#include "web/control/router.h"

namespace brevant_vops::triggers::http {

namespace {

constexpr std::string_view default_content_type = "application/octet-stream";

web::Response json_reply(int status, const std::string& text) {
  return web::Response::json(status, text);
}

}  // namespace

boost::asio::awaitable<Result<web::Response>> internal(const web::AppState& state,
                                                       web::Request request) {
  const Engine engine = http::engine(state, request.head);
  BV_CO_TRY_VOID(authorized(engine.config().inbox_token_hex, request.head.headers));
  BV_CO_TRY(std::string_view to_header, header(request.head.headers, "x-vops-inbox-to"));
  const std::string recipient(to_header);
  BV_CO_TRY(std::string_view delivery_header, header(request.head.headers, "x-vops-delivery-id"));
  BV_CO_TRY(const model::Uuid delivery_id, id(delivery_header));
  BV_CO_TRY(model::Vop vop, co_await engine.recipient(recipient));

  const web::Segments segments = web::path_segments(request.head.path());
  const std::string& method = request.head.method;
  if (method == "PUT" && segments.size() == 5 && segments[0] == "v1" &&
      segments[1] == "internal" && segments[2] == "inbox" && segments[3] == "attachments") {
    BV_CO_TRY(const model::Uuid attachment_id, id(segments[4]));
    auto declared = header_text(request.head.header("content-type"));
    std::string content_type(declared.value_or(default_content_type));
    BV_CO_TRY(std::string bytes, co_await inbox_bytes(request));
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    BV_CO_TRY(auto attachment, co_await engine.upload(std::move(vop), delivery_id, attachment_id,
                                                      std::move(content_type), std::move(shared)));
    co_return json_reply(201, json::write(attachment));
  }
  if (method == "POST" && segments.size() == 3 && segments[0] == "v1" &&
      segments[1] == "internal" && segments[2] == "inbox") {
    const bool declared_json = is_json(request.head.headers);
    auto body = co_await inbox_bytes(request);
    std::optional<std::string> payload;
    std::optional<ApiError> intake;
    if (body) {
      payload = std::move(*body);
      if (!declared_json)
        intake = ApiError(409, "INBOX_PARSE_FAILED",
                          "Send the parsed inbox message as application/json; the supplied "
                          "payload is retained.");
    } else if (body.error().body.code == "INBOX_BODY_UNREADABLE") {
      // Nothing is stored for a body the connection lost: the worker still holds the message
      // and retries the same delivery id with the whole body, which must then be accepted
      // rather than refused as a different payload.
      co_return std::unexpected(std::move(body).error());
    } else {
      intake = std::move(body).error();
    }
    BV_CO_TRY(auto answer, co_await engine.receive(std::move(vop), delivery_id, recipient,
                                                   std::move(payload), std::move(intake)));
    co_return json_reply(202, json::write(answer));
  }
  co_return std::unexpected(ApiError(405, "OPERATION_NOT_SUPPORTED",
                                     "Use POST for parsed mail or PUT for an attachment."));
}

}  // namespace brevant_vops::triggers::http
