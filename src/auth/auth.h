#pragma once
// Who is calling. One `Auth` object serves the whole process: `PlatformAuth` recognises
// organisation members; `CommsAuth` wraps it and adds the colleague and read-only service
// credentials of the messaging service. Both are immutable and shared by every request task.
//
//   auth::Request request{.headers = …, .host = "acme.vops.example"};
//   auto who = co_await state.auth->principal(request, "acme", auth::writes(method));
//   if (auto* member = std::get_if<auth::Member>(&*who)) …
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/author.h"
#include "model/text.h"
#include "model/uuid.h"

namespace brevant_vops::auth {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What authentication reads of a request, filled by request entry.
struct Request {
  // Every header as received: a repeated header (several `cookie` headers, two
  // `authorization` headers) keeps each value, in arrival order. Names are matched without
  // regard to ASCII case.
  Headers headers;
  // The host as request entry resolved it: lower case, no port, no trailing dot. It is sent
  // to the platform as `x-original-host` and is the host of the HTTPS Origin rule.
  std::string host;

  // Every value of the header, in arrival order.
  std::vector<std::string_view> values(std::string_view name) const;
  // The first value, or nothing.
  std::optional<std::string_view> first(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// GET and HEAD read; every other method, OPTIONS and extension methods included, writes.
bool writes(std::string_view method);

// Every byte a tab or from space to tilde.
bool visible_ascii(std::string_view text);

using model::text::valid_utf8;

// Equal length, and equal when ASCII letters are compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// An authenticated member of one organisation. Carries nothing of the credential that proved it.
struct Member {
  model::Uuid member_id;
  model::Uuid org_id;
  std::string org_slug;
  std::string email;  // as the membership lookup spells it
  std::string role;   // as the platform gives it; never interpreted here

  // The author of this member's change: the client named by the first `x-brevant-client`
  // value, exactly as received. 400 INVALID_REQUEST when the header is absent or not visible
  // ASCII, then the refusals of Author::validate. Asked for writes only.
  Result<model::Author> author(const Request& request) const;
};

// The verified claims of a colleague token.
struct Colleague {
  std::string iss;
  std::string aud;
  model::Uuid colleague_id;
  model::Uuid org_id;
  model::Uuid run_id;
  model::Uuid room_id;
  std::string autonomy;  // "observe", "draft" or "act"
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  model::Uuid jti;
  std::optional<model::Uuid> approved_handle;
  std::optional<model::Uuid> asked_by_member_id;
  std::optional<std::string> colleague_label;  // trimmed

  // Kind colleague, id `colleague_id`, client "comms", label `colleague_label`.
  model::Author author() const;
};

// The verified claims of a read-only service capability. Never a principal: it opens only the
// runs list of a vop.
struct ServiceCap {
  std::string iss;
  std::string aud;
  model::Uuid org_id;
  std::string purpose;  // "read_runs"
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  model::Uuid jti;
};

using Principal = std::variant<Member, Colleague>;

class Auth {
 public:
  virtual ~Auth() = default;

  // A member or a colleague. The provided form refuses every colleague bearer (401 when its
  // header set is unacceptable, else 503 COLLEAGUE_AUTH_NOT_CONFIGURED) and otherwise answers
  // `member`.
  virtual boost::asio::awaitable<Result<Principal>> principal(const Request& request,
                                                              std::optional<std::string> org_hint,
                                                              bool write) const;
  // A verified service capability, or nothing when the request carries none. The provided
  // form never recognises one.
  virtual boost::asio::awaitable<Result<std::optional<ServiceCap>>> service(
      const Request& request) const;
  // A member of the organisation named by `org_hint` when one is given. Comparing `org_id`
  // with an organisation id taken from a path is the caller's.
  virtual boost::asio::awaitable<Result<Member>> member(const Request& request,
                                                        std::optional<std::string> org_hint,
                                                        bool write) const = 0;
};

}  // namespace brevant_vops::auth
