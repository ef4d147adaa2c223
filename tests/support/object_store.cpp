#include "support/object_store.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/async.h"

namespace brevant_vops::testing {

namespace {

// Control calls run here, apart from whatever loop the test itself uses.
IoThreads& control_loop() {
  // One thread, made on first use and kept for the process's life, so the blocking calls of every
  // instance share it.
  static IoThreads threads(1);
  return threads;
}

}  // namespace

ObjectStore::ObjectStore(std::string token) : token_(std::move(token)) {
  // mkdtemp fills the trailing XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/brevant-object-store-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  client_ = *http::Client::create({.timeout = std::chrono::seconds(20)});
  start();
}

ObjectStore::~ObjectStore() {
  // The child is dropped before its folder is removed; removal errors go to the error code, so the
  // destructor does not throw.
  child_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void ObjectStore::start() {
  // Objects live under dir_/objects, which restart keeps, so they survive it; the token reaches
  // the child through its environment, not its arguments.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"python3", source_path("platform/object_store.py"), "--port", "0",
                               "--root", dir_ + "/objects", "--test-controls"},
      std::vector<std::string>{"OBJECT_STORE_TOKEN=" + token_});
  // base_ follows the child's current port, so it can change after restart and callers must read
  // base() again.
  base_ = "http://127.0.0.1:" + std::to_string(child_->port());
}

void ObjectStore::restart() {
  child_.reset();
  start();
}

std::string ObjectStore::control(const std::string& method, const std::string& path,
                                 const std::string& body) const {
  http::Request request{.method = method, .url = base_ + path, .headers = {}, .body = body};
  // A content type is set only when there is a body, so bodiless GET and DELETE controls go
  // without one.
  if (!body.empty()) request.headers.emplace_back("content-type", "application/json");
  auto reply = control_loop().run(client_->send(std::move(request)));
  if (!reply || reply->status >= 300)
    throw std::runtime_error("object-store control " + method + " " + path + " failed");
  return reply->body;
}

nlohmann::json ObjectStore::calls() const {
  return nlohmann::json::parse(control("GET", "/__standin/calls"));
}

void ObjectStore::clear_calls() const { control("DELETE", "/__standin/calls"); }

void ObjectStore::script(const nlohmann::json& answer) const {
  control("POST", "/__standin/script", answer.dump());
}

void ObjectStore::clear_scripts() const { control("DELETE", "/__standin/script"); }

void ObjectStore::page_size(int size) const {
  control("POST", "/__standin/config", nlohmann::json{{"page_size", size}}.dump());
}

http::Reply ObjectStore::raw(const std::string& method, const std::string& path,
                             const std::string& body, const std::string& content_type) const {
  http::Request request{.method = method, .url = base_ + path, .headers = {}, .body = body};
  // Unlike control calls, raw carries the bearer token and returns error statuses as they come;
  // only a transport failure throws.
  request.headers.emplace_back("authorization", "Bearer " + token_);
  if (!content_type.empty()) request.headers.emplace_back("content-type", content_type);
  auto reply = control_loop().run(client_->send(std::move(request)));
  if (!reply) throw std::runtime_error("object-store call " + method + " " + path + " failed");
  return std::move(*reply);
}

}  // namespace brevant_vops::testing
