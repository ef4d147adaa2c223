#pragma once
// Bounds how many of the store's transactions are open at once, below the pool's size.
//
// A store transaction holds one pooled connection and may then wait on work that takes a
// second one: the runtime reads the organisation's supervisor and the vop's environment while a
// save's deploy runs inside the row-locked transaction. If every connection were held by such
// a transaction, each would wait for a connection none of them can give back, until the pool's
// acquisition time-out failed them all. Keeping the number of open store transactions below
// the pool's size leaves connections for those inner reads, which are single statements and
// always hand their connection back.
//
// Waiters are served in arrival order. A permit is taken before the transaction's connection,
// never while holding one, so waiting here holds no database resource.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace brevant_vops::db {

class StoreGate : public std::enable_shared_from_this<StoreGate> {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : gate_(std::move(other.gate_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::move(other.gate_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // Hands the permit on to the next waiter now; idempotent.
    void release();

   private:
    friend class StoreGate;
    explicit Permit(std::shared_ptr<StoreGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<StoreGate> gate_;
  };

  explicit StoreGate(std::size_t permits) : free_(permits == 0 ? 1 : permits) {}

  // A permit, or nothing when none came free within `wait`.
  boost::asio::awaitable<std::optional<Permit>> enter(std::chrono::milliseconds wait);

  std::size_t waiting() const;

 private:
  struct Waiter;
  void leave();

  mutable std::mutex mu_;
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace brevant_vops::db
