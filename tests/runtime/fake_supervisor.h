#pragma once
// A scriptable organisation supervisor on a loopback port, and fakes of the boundary and the
// vop environment, for the supervisor-backed runtime's tests. The supervisor records every
// request and answers with the script's reply; it runs on the io_context it is given.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "boundary/boundary.h"
#include "runtime/environment.h"

namespace brevant_vops::runtime::testing {

struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // Every value of a header, in order.
  std::vector<std::string> values(std::string_view name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, these bytes are written as the whole reply and the connection is closed.
  std::optional<std::string> raw;

  static Answer json(const nlohmann::json& value, int status = 200);
};

class FakeSupervisor {
 public:
  using Script = std::function<Answer(const Received&)>;

  explicit FakeSupervisor(boost::asio::io_context& io);
  ~FakeSupervisor();

  // "http://127.0.0.1:PORT"
  std::string address() const;
  // Replaces the script; the default answers {"ok": true} to everything.
  void script(Script script);
  std::vector<Received> received() const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Answers the endpoint it holds, or the refusal; counts what it was asked.
class FakeBoundary final : public boundary::Boundary {
 public:
  explicit FakeBoundary(boundary::SupervisorEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  void refuse(std::optional<ApiError> refusal) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(refusal);
  }
  void move_to(boundary::SupervisorEndpoint endpoint) {
    std::lock_guard lock(mu_);
    endpoint_ = std::move(endpoint);
  }
  // What `revive` answers (and does first); by default success and nothing else.
  void on_revive(std::function<Result<void>()> hook) {
    std::lock_guard lock(mu_);
    revive_ = std::move(hook);
  }
  int ensured() const { return ensured_; }
  int asked() const { return asked_; }
  int revived() const { return revived_; }

  boost::asio::awaitable<Result<boundary::SupervisorEndpoint>> ensure(model::Uuid) const override;
  boost::asio::awaitable<Result<boundary::SupervisorEndpoint>> endpoint(model::Uuid) const override;
  boost::asio::awaitable<Result<void>> revive(model::Uuid) const override;

 private:
  Result<boundary::SupervisorEndpoint> answer() const;

  boundary::SupervisorEndpoint endpoint_;
  mutable std::mutex mu_;
  std::optional<ApiError> refusal_;
  std::function<Result<void>()> revive_;
  mutable std::atomic<int> revived_{0};
  mutable std::atomic<int> ensured_{0};
  mutable std::atomic<int> asked_{0};
};

class FakeEnvironment final : public VopEnvironment {
 public:
  void set(Result<Environment> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  boost::asio::awaitable<Result<Environment>> read(model::Uuid, model::Uuid) const override;

 private:
  mutable std::mutex mu_;
  Result<Environment> value_ = Environment{};
};

}  // namespace brevant_vops::runtime::testing
