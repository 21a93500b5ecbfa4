#pragma once
// One allowance for all request bodies a transport holds in memory at once. A page (or a
// client of the loopback proxy) may send large bodies on many connections; each one counts
// against the same total, so together they can never swell the program past it. Thread-safe.
#include <atomic>
#include <cstdint>

namespace lumen::net {

// What one body may hold, and what all bodies in flight may hold together: the same on the
// window's path and the proxy's.
inline constexpr std::uint64_t kMaxRequestBody = 64u << 20;
inline constexpr std::uint64_t kMaxBodiesInFlight = 128u << 20;

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t total) : total_(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // A share of the budget, returned when it goes out of scope.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(BodyBudget& budget) : budget_(&budget) {}
    ~Lease() { Reset(); }
    Lease(Lease&& other) noexcept : budget_(other.budget_), held_(other.held_) {
      other.budget_ = nullptr;
      other.held_ = 0;
    }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Reset();
        budget_ = other.budget_;
        held_ = other.held_;
        other.budget_ = nullptr;
        other.held_ = 0;
      }
      return *this;
    }
    // Takes `bytes` more; false (and nothing taken) when the budget cannot spare them.
    bool Grow(std::uint64_t bytes) {
      if (budget_ == nullptr || !budget_->Take(bytes)) return false;
      held_ += bytes;
      return true;
    }
    std::uint64_t held() const { return held_; }
    void Reset() {
      if (budget_ != nullptr && held_ != 0) budget_->Give(held_);
      held_ = 0;
    }

   private:
    BodyBudget* budget_ = nullptr;
    std::uint64_t held_ = 0;
  };

  Lease Open() { return Lease(*this); }
  std::uint64_t total() const { return total_; }
  std::uint64_t inUse() const { return used_.load(std::memory_order_relaxed); }

 private:
  bool Take(std::uint64_t bytes) {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > total_ || used > total_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::uint64_t total_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace lumen::net
