/*
 * Serves a loopback HTTP server whose handler records each request and answers from routes keyed
 * by exact method and target. The server's handler and the object share one State through a
 * shared_ptr, guarded by its mutex, so tests can add routes and read calls while requests run. The
 * constructor binds and spawns serve on the io_context; the destructor shuts the server down and
 * waits for serving to end.
 */
#include "support/scripted_supervisor.h"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace brevant_vops::testing {

net::Response json_reply(int status, const nlohmann::json& body) {
  return net::Response::json(status, body.dump());
}

// A coroutine of its own, not a lambda's body: the frame then owns what it uses.
boost::asio::awaitable<net::Response> ScriptedSupervisor::answer(std::shared_ptr<State> state,
                                                                 net::Request request) {
  SupervisorCall call;
  call.method = request.head.method;
  call.path = request.head.target;
  if (const auto* a = request.head.header("authorization")) call.authorization = *a;
  // Bodies up to 16 MiB are read; if reading fails the call is still recorded, with an empty body.
  auto body = co_await request.read_body(16 * 1024 * 1024);
  if (body) call.body = std::move(*body);
  Route route;
  {
    // The route is copied out under the lock and run after it is released, so a route may itself
    // call on or calls without deadlock.
    std::lock_guard lock(state->mu);
    state->calls.push_back(call);
    // The match is exact on the whole target, so "/logs?x=1" does not find a route set for
    // "/logs".
    if (auto it = state->routes.find({call.method, call.path}); it != state->routes.end())
      route = it->second;
  }
  if (!route) {
    nlohmann::json missing = {{"error", {{"code", "NOT_SCRIPTED"}}}};
    co_return json_reply(404, missing);
  }
  co_return route(call);
}

ScriptedSupervisor::ScriptedSupervisor(boost::asio::io_context& io)
    : state_(std::make_shared<State>()) {
  auto bound = web::Server::bind(io.get_executor(), 0);
  if (!bound) throw std::runtime_error("the scripted supervisor could not bind: " + bound.error());
  server_ = *bound;
  // The handler holds its own reference to the state, so the state lives as long as the handler
  // does.
  web::Handler handler = [state = state_](net::Request request) {
    return answer(state, std::move(request));
  };
  served_ = boost::asio::co_spawn(io, server_->serve(std::move(handler)), boost::asio::use_future);
}

ScriptedSupervisor::~ScriptedSupervisor() {
  server_->shutdown();
  // Blocks until serve returns, which needs the io_context's threads still running.
  served_.wait();
}

std::string ScriptedSupervisor::address() const {
  return "http://127.0.0.1:" + std::to_string(server_->local_port());
}

void ScriptedSupervisor::on(const std::string& method, const std::string& path, Route route) {
  std::lock_guard lock(state_->mu);
  state_->routes[{method, path}] = std::move(route);
}

std::vector<SupervisorCall> ScriptedSupervisor::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<SupervisorCall> ScriptedSupervisor::calls(const std::string& method,
                                                      const std::string& path) const {
  std::vector<SupervisorCall> out;
  // Filters a copy taken under one lock, matching method and target exactly.
  for (auto& c : calls())
    if (c.method == method && c.path == path) out.push_back(c);
  return out;
}

}  // namespace brevant_vops::testing
