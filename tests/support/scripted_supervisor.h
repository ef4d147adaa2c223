#pragma once
// An organisation supervisor for tests: a real HTTP server on a loopback port whose answers the
// test scripts per method and path, recording every call it receives. Unscripted calls answer
// 404 with a supervisor error body.
//
//   testing::ScriptedSupervisor supervisor(io.io());
//   supervisor.on("GET", "/health", [&](const testing::SupervisorCall&) {
//     return testing::json_reply(200, {{"ok", true}, {"org_id", org.str()}});
//   });
//   … supervisor.address() …   // "http://127.0.0.1:PORT"
//   supervisor.calls("POST", "/logs/ack");
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "net/request.h"
#include "net/response.h"
#include "web/server/server.h"

namespace brevant_vops::testing {

struct SupervisorCall {
  std::string method;
  std::string path;  // the request target as sent
  std::string authorization;
  std::string body;
};

net::Response json_reply(int status, const nlohmann::json& body);

class ScriptedSupervisor {
 public:
  using Route = std::function<net::Response(const SupervisorCall&)>;

  // Binds 127.0.0.1 on a port of the system's choice and serves on `io`, whose threads must
  // run for the object's life.
  explicit ScriptedSupervisor(boost::asio::io_context& io);
  ~ScriptedSupervisor();
  ScriptedSupervisor(const ScriptedSupervisor&) = delete;
  ScriptedSupervisor& operator=(const ScriptedSupervisor&) = delete;

  std::string address() const;
  // Replaces the route for this method and target.
  void on(const std::string& method, const std::string& path, Route route);
  std::vector<SupervisorCall> calls() const;
  std::vector<SupervisorCall> calls(const std::string& method, const std::string& path) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::vector<SupervisorCall> calls;
  };
  static boost::asio::awaitable<net::Response> answer(std::shared_ptr<State> state,
                                                      net::Request request);

  std::shared_ptr<State> state_;
  std::shared_ptr<web::Server> server_;
  std::future<void> served_;
};

}  // namespace brevant_vops::testing
