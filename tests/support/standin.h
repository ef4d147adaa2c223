#pragma once
// The platform's authentication stand-in (platform/auth_standin.py) as a child process on a free
// loopback port, with its test controls. Blocking: for tests only.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "support/child.h"

namespace brevant_vops::auth::testing {

class Standin {
 public:
  // Starts the stand-in with this configuration (see the stand-in's own description).
  explicit Standin(const nlohmann::json& config);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& base() const { return base_; }

  // Every call received since the last clear, oldest first.
  nlohmann::ordered_json calls() const;
  void clear_calls() const;
  // A scripted answer: path, method, token, label matchers; status, body or raw, headers,
  // delay_ms, times.
  void script(const nlohmann::json& answer) const;
  void clear_scripts() const;
  // A one-time sign-on token for the member of `session`, issued for `host`.
  std::string issue_sso(const std::string& session, const std::string& host) const;

 private:
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = "") const;

  std::string dir_;
  std::unique_ptr<brevant_vops::testing::Child> child_;
  std::string base_;
  std::shared_ptr<http::Client> client_;
};

// A loopback port that was free a moment ago and has no listener now.
int closed_port();

}  // namespace brevant_vops::auth::testing
