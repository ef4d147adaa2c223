#pragma once
// What the workspace router has worked out before a handler runs, handed to every handler:
// the signed-in member (already held to the host's organisation), the htmx flag, the path's
// segments and the branding endpoint. Handlers answer HTML with `html_response`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth.h"
#include "error/result.h"
#include "model/author.h"
#include "net/request.h"
#include "net/response.h"
#include "ui/entry.h"

namespace brevant_vops::web {
struct AppState;
}

namespace brevant_vops::ui {

struct Context {
  const web::AppState& state;
  std::string host;
  // Absent on the control host.
  std::optional<std::string> org_label;
  net::Request request;
  // Undecoded, without the query.
  std::string path;
  auth::Member member;
  // Base address of the platform's branding service.
  std::string branding_endpoint;
  bool htmx = false;
  // The path without leading and trailing "/", split at each "/"; empty segments kept.
  std::vector<std::string> segments;
};

using Handler = boost::asio::awaitable<Result<net::Response>> (*)(Context& context,
                                                                  Fields fields);

// An HTML answer: the markup, "text/html; charset=utf-8", the status.
net::Response html_response(int status, std::string markup);

// The member as the author of a write the workspace makes: always the client "vops-ui",
// whatever client header the browser sent.
Result<model::Author> workspace_author(const Context& context);

// Only the form media type, compared exactly before any ";" parameter; nothing when the first
// content-type is missing, not text or another type.
bool is_form(const Context& context);

// The page brand of the member's organisation, then the whole document around `body` with the
// member, the organisation slug and the dock when the host names an organisation.
boost::asio::awaitable<std::string> full_page(const Context& context, std::string body);

}  // namespace brevant_vops::ui
