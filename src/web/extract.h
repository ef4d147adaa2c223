#pragma once
// The shared readers of request input. Each returns its value or the ApiError the handler
// returns unchanged; none logs.
//
//   BV_CO_TRY(auto input, co_await web::body<model::CreateVop>(std::move(request)));
//   BV_CO_TRY_VOID(co_await web::empty_body(std::move(request)));
//   BV_TRY(auto vop_id, web::uuid(segment));
//   BV_TRY(std::string key, web::query_key(request.head));
//
// The two body readers consume the request: take what you need from the head first.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "json/record.h"
#include "json/strict.h"
#include "model/uuid.h"
#include "web/message.h"

namespace brevant_vops::web {

// One limit for every JSON body.
inline constexpr std::size_t json_body_limit = 2097152;

// The JSON object target: any object, a repeated member keeping its last value.
struct JsonObject {
  json::Value value;
};

// How a body target is read from the whole body: a strict record (json/record.h) by
// json::parse_whole, a type with its own `static json::Read<T> parse_whole(std::string_view)`
// by that; json::Value takes any JSON document.
template <class T>
struct BodyReader {
  static json::Read<T> read(std::string_view bytes)
    requires requires { T::parse_whole(bytes); } || json::Record<T>
  {
    if constexpr (requires { T::parse_whole(bytes); }) {
      return T::parse_whole(bytes);
    } else {
      return json::parse_whole<T>(bytes);
    }
  }
};

template <>
struct BodyReader<json::Value> {
  static json::Read<json::Value> read(std::string_view bytes);
};

template <>
struct BodyReader<JsonObject> {
  static json::Read<JsonObject> read(std::string_view bytes);
};

namespace detail {
// 415 JSON_REQUIRED before reading; 413 REQUEST_BODY_LIMIT past the limit or when the body
// cannot be read; else the bytes.
boost::asio::awaitable<Result<std::string>> json_bytes(Request request);
ApiError json_mismatch();
}  // namespace detail

// 415 JSON_REQUIRED, 413 REQUEST_BODY_LIMIT (details max_bytes), 400 INVALID_REQUEST "The JSON
// request does not match this operation.", in that order.
template <class T>
boost::asio::awaitable<Result<T>> body(Request request) {
  BV_CO_TRY(std::string bytes, co_await detail::json_bytes(std::move(request)));
  auto value = BodyReader<T>::read(bytes);
  if (!value) co_return std::unexpected(detail::json_mismatch());
  co_return std::move(*value);
}

// 400 "This operation does not accept a request body." for any byte received.
boost::asio::awaitable<Result<void>> empty_body(Request request);

// 400 "Record and organisation IDs must be UUIDs." unless one of the four text forms.
Result<model::Uuid> uuid(std::string_view segment);

// The decoded value of the one query parameter `key` (form-urlencoded); 400 "Supply exactly
// one key query parameter." otherwise.
Result<std::string> query_key(const Head& head);

}  // namespace brevant_vops::web
