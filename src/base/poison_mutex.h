#pragma once
// A lock that becomes unusable for good when its holder fails while holding it, so that no one
// goes on with data that a failure may have left half-changed. Users test lock() and either skip
// their step or answer with a fixed error text.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace od {

struct Poisoned {};

template <class T = std::monostate>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), unwinding_at_lock_(other.unwinding_at_lock_) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
                unwinding_at_lock_ = other.unwinding_at_lock_;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner) : owner_(owner), unwinding_at_lock_(std::uncaught_exceptions()) {}

        void release() noexcept {
            if (!owner_) return;
            // More exceptions in flight than when the lock was taken: the holder is failing.
            if (std::uncaught_exceptions() > unwinding_at_lock_) owner_->poisoned_.store(true);
            owner_->mutex_.unlock();
            owner_ = nullptr;
        }

        PoisonMutex* owner_;
        int unwinding_at_lock_;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    std::expected<Guard, Poisoned> lock() {
        mutex_.lock();
        if (poisoned_.load()) {
            mutex_.unlock();
            return std::unexpected(Poisoned{});
        }
        return Guard(this);
    }

    // Without waiting, for features where a second request must be refused at once rather than
    // queued: `busy` while another holds the lock, `poisoned` once a holder failed inside.
    enum class Refusal { busy, poisoned };
    std::expected<Guard, Refusal> try_lock() {
        if (!mutex_.try_lock()) return std::unexpected(Refusal::busy);
        if (poisoned_.load()) {
            mutex_.unlock();
            return std::unexpected(Refusal::poisoned);
        }
        return Guard(this);
    }
    // Without waiting, whatever an earlier holder did: nothing when another holds the lock.
    std::optional<Guard> try_lock_ignoring_poison() {
        if (!mutex_.try_lock()) return std::nullopt;
        return Guard(this);
    }

    // The lock whatever an earlier holder did: for caches whose worst case is a stale or
    // half-filled entry that the next fill replaces.
    Guard lock_ignoring_poison() {
        mutex_.lock();
        return Guard(this);
    }

    // Runs fn with the value under the lock; Poisoned when the lock is unusable.
    template <class F>
    auto with(F&& fn) -> std::expected<std::invoke_result_t<F&, T&>, Poisoned> {
        auto guard = lock();
        if (!guard) return std::unexpected(guard.error());
        if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
            fn(**guard);
            return {};
        } else {
            return fn(**guard);
        }
    }

    bool is_poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace od
