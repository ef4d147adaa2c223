#include "support/standin.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/async.h"

namespace brevant_vops::auth::testing {

namespace {

// The stand-in's control calls run here, apart from whatever loop the test itself uses.
brevant_vops::testing::IoThreads& control_loop() {
  // Made on first use and kept for the process's life.
  static brevant_vops::testing::IoThreads threads(1);
  return threads;
}

}  // namespace

Standin::Standin(const nlohmann::json& config) {
  // mkdtemp fills the trailing XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/brevant-auth-standin-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const auto config_path = dir_ + "/config.json";
  // The temporary stream is flushed and closed at the end of this statement, before the child
  // starts and reads the file.
  std::ofstream(config_path) << config.dump();
  child_ = std::make_unique<brevant_vops::testing::Child>(std::vector<std::string>{
      "python3", brevant_vops::testing::source_path("platform/auth_standin.py"), "--port", "0",
      "--state", dir_, "--config", config_path, "--test-controls"});
  // The address is built from the port the child reports.
  base_ = "http://127.0.0.1:" + std::to_string(child_->port());
  client_ = *http::Client::create({.timeout = std::chrono::seconds(10)});
}

Standin::~Standin() {
  // The child is dropped before its folder is removed; removal errors go to the error code, so the
  // destructor does not throw.
  child_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Standin::control(const std::string& method, const std::string& path,
                             const std::string& body) const {
  http::Request request{.method = method, .url = base_ + path, .headers = {}, .body = body};
  // A content type is set only when there is a body.
  if (!body.empty()) request.headers.emplace_back("content-type", "application/json");
  auto reply = control_loop().run(client_->send(std::move(request)));
  if (!reply || reply->status >= 300) {
    throw std::runtime_error("stand-in control " + method + " " + path + " failed");
  }
  return reply->body;
}

nlohmann::ordered_json Standin::calls() const {
  return nlohmann::ordered_json::parse(control("GET", "/__standin/calls"));
}

void Standin::clear_calls() const { control("DELETE", "/__standin/calls"); }

void Standin::script(const nlohmann::json& answer) const {
  control("POST", "/__standin/script", answer.dump());
}

void Standin::clear_scripts() const { control("DELETE", "/__standin/script"); }

std::string Standin::issue_sso(const std::string& session, const std::string& host) const {
  auto reply = nlohmann::json::parse(
      control("POST", "/__standin/sso", nlohmann::json{{"session", session}, {"host", host}}.dump()));
  // at throws if the reply has no sso_token field.
  return reply.at("sso_token").get<std::string>();
}

int closed_port() {
  // The zeroed address asks for port 0 on loopback, so bind takes a free port of the system's
  // choice; getsockname reads which one, and close releases it, leaving nothing listening there.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace brevant_vops::auth::testing
