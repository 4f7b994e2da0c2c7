#pragma once

#include <atomic>
#include <memory>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace vorn {

// A client's connections (a pool, or a cluster's nodes), kept per process.
// A process forked from the one that made them must not touch them: their
// sockets are shared with the parent, and their locks may be held by threads
// that exist only there. The first use in a child drops them, unused and
// without taking any lock, and makes new ones.
//
// T has drop_inherited(), which frees its connections without locks and
// without sending anything. The husk of an inherited T is never destroyed:
// destroying a mutex or condition variable that another thread held could
// hang.
template <typename T>
class PerProcess {
public:
    explicit PerProcess(std::unique_ptr<T> first) : value(std::move(first)), owner(getpid()) {}
    ~PerProcess() {
        if (owner.load(std::memory_order_acquire) != getpid()) {
            value->drop_inherited();
            (void)value.release();
        }
    }

    PerProcess(const PerProcess&) = delete;
    PerProcess& operator=(const PerProcess&) = delete;

    // This process's T. In a forked child the first caller replaces the
    // inherited one with make() and then calls adopted(parent, child).
    template <typename Make, typename Adopted>
    T& get(Make&& make, Adopted&& adopted) {
        if (owner.load(std::memory_order_acquire) == getpid()) {
            return *value;
        }
        bool expected = false;
        while (!adopting.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
            expected = false;
            std::this_thread::yield();
        }
        const pid_t me = getpid();
        const pid_t parent = owner.load(std::memory_order_relaxed);
        if (parent != me) {
            value->drop_inherited();
            (void)value.release();
            value = make();
            owner.store(me, std::memory_order_release);
            adopted(parent, me);
        }
        adopting.store(false, std::memory_order_release);
        return *value;
    }

private:
    std::unique_ptr<T> value;
    std::atomic<pid_t> owner;
    std::atomic<bool> adopting{false};
};

}  // namespace vorn
