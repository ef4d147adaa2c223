/*
 * Reads the parts of a request head and hands out its body at most once. Head's methods slice the
 * raw target and scan the header list by case-insensitive name. Request::read_body marks itself
 * taken before it forwards to the BodySource, and FixedBody keeps an already known body in memory
 * for with_body.
 */
#include "net/request.h"
#include "model/text.h"

namespace brevant_vops::net {

namespace {

class FixedBody final : public BodySource {
 public:
  explicit FixedBody(std::string bytes) : bytes_(std::move(bytes)) {}

  boost::asio::awaitable<std::expected<std::string, BodyError>> read_all(
      std::size_t limit) override {
    // A second read reports unreadable rather than returning the moved-from, empty string.
    if (taken_) co_return std::unexpected(BodyError::unreadable);
    taken_ = true;
    // A read refused for size also counts as the one read, so a too-large body cannot be retried
    // with a higher limit.
    if (bytes_.size() > limit) co_return std::unexpected(BodyError::too_large);
    co_return std::move(bytes_);
  }

 private:
  std::string bytes_;
  bool taken_ = false;
};

}  // namespace

std::string_view Head::path() const {
  std::string_view t = target;
  t = t.substr(0, t.find('?'));
  // An absolute-form target ("http://host/path") names its authority before the path; the
  // host is taken from the Host header alone, so only the path is kept here.
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with('/')) {
    auto slash = t.find('/', scheme + 3);
    return slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return t;
}

std::optional<std::string_view> Head::query() const {
  auto mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  return std::string_view(target).substr(mark + 1);
}

const std::string* Head::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (model::text::ascii_iequals(n, name)) return &v;
  return nullptr;
}

std::size_t Head::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [n, v] : headers)
    if (model::text::ascii_iequals(n, name)) ++count;
  return count;
}

Request::Request(Head h, std::shared_ptr<BodySource> body)
    : head(std::move(h)), body_(std::move(body)) {}

Request Request::with_body(Head head, std::string body) {
  return Request(std::move(head), std::make_shared<FixedBody>(std::move(body)));
}

boost::asio::awaitable<std::expected<std::string, BodyError>> Request::read_body(
    std::size_t limit) {
  // Taken once: a second read must not look like an empty body.
  if (taken_) co_return std::unexpected(BodyError::unreadable);
  taken_ = true;
  if (!body_) co_return std::string();
  // The source is moved out, so the request drops its reference once the read is under way.
  auto source = std::move(body_);
  co_return co_await source->read_all(limit);
}

}  // namespace brevant_vops::net
