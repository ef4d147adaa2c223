#pragma once
// The object-store stand-in (platform/object_store.py) as a child process on a free loopback
// port, with its test controls. Objects live in a temporary folder that outlives `restart`.
// Blocking: for tests only.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "support/child.h"

namespace brevant_vops::testing {

class ObjectStore {
 public:
  explicit ObjectStore(std::string token = "file-token-for-tests");
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }

  // Stops the stand-in and starts it again on the same folder (and a new port).
  void restart();

  // Every call since the last clear, oldest first: method, target, headers, authorized.
  nlohmann::json calls() const;
  void clear_calls() const;
  // A scripted answer: method, path (exact, no query), query (substring); status, raw or
  // body, headers, times, cut_after.
  void script(const nlohmann::json& answer) const;
  void clear_scripts() const;
  // Objects per listing page from now on.
  void page_size(int size) const;

  // One call with the bearer token, for what the service itself would never send. `path`
  // is sent as written.
  http::Reply raw(const std::string& method, const std::string& path,
                  const std::string& body = "", const std::string& content_type = "") const;

 private:
  void start();
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = "") const;

  std::string token_;
  std::string dir_;
  std::unique_ptr<Child> child_;
  std::string base_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace brevant_vops::testing
