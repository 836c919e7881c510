#pragma once
// A value behind its own mutex that remembers when a holder failed while holding it, so that
// later users can tell a half-changed value from a whole one.
#include <exception>
#include <mutex>

namespace orlenta {

template <class T>
struct Guarded {
    std::mutex mutex;
    bool broken = false;
    T value{};

    // Holds the mutex for one short step. A step that ends by an exception marks the value
    // broken.
    class Lock {
    public:
        explicit Lock(Guarded& cell) : cell_(cell), lock_(cell.mutex), exceptions_(std::uncaught_exceptions()) {}
        ~Lock() {
            if (std::uncaught_exceptions() > exceptions_) cell_.broken = true;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        bool broken() const { return cell_.broken; }
        T& state() { return cell_.value; }
        std::unique_lock<std::mutex>& unique() { return lock_; }

    private:
        Guarded& cell_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };
};

}  // namespace orlenta
