// A thread of the simulator or of a test that takes part in simulated time.
// Use it instead of std::thread for any thread that calls into the layer:
// while it runs, the virtual clock waits for it; join() is a wait of the
// layer, so a joiner does not hold the clock still.
#pragma once

#include "kernel.h"

#include <string>
#include <thread>
#include <utility>

namespace plat {

class Thread {
public:
    Thread() = default;
    template <class F> Thread(const char* name, F&& body) { Start(name, std::forward<F>(body)); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { join(); }

    template <class F> void Start(const char* name, F&& body) {
        join();
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        plat_thread_expect();
        thread_ = std::thread([this, n = std::string(name), f = std::forward<F>(body)]() mutable {
            plat_thread_adopt(n.c_str());
            f();
            KeSetEvent(&done_, 0, FALSE);
            plat_thread_unregister();
        });
    }

    bool joinable() const { return thread_.joinable(); }

    void join() {
        if (!thread_.joinable())
            return;
        KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, NULL);
        thread_.join();
    }

private:
    KEVENT done_;
    std::thread thread_;
};

// Registers the calling thread for the scope's life (a test's or a tool's main).
class ThreadScope {
public:
    explicit ThreadScope(const char* name) { plat_thread_register(name); }
    ~ThreadScope() { plat_thread_unregister(); }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
};

} // namespace plat

namespace plat {

// Waits, in simulated time, until `pred()` holds (true) or `timeout100ns`
// passes (false); `pred` is looked at once per microframe.
template <class Pred> bool WaitUntil(Pred pred, ULONGLONG timeout100ns, const char* what) {
    return plat_wait_until(
               [](void* context) -> BOOLEAN {
                   return (*static_cast<Pred*>(context))() ? TRUE : FALSE;
               },
               &pred, timeout100ns, what) != FALSE;
}

// Simulated milliseconds as the clock's 100 ns units.
constexpr ULONGLONG Ms(ULONGLONG ms) {
    return ms * 10000;
}

} // namespace plat
