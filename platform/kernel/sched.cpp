// The scheduler behind simulated time.
//
// Every thread the layer knows (system threads, work-item workers, the DPC
// thread, the simulated bus, and any thread that registered itself) is either
// runnable or blocked in one of the layer's waits. On the virtual clock, time
// stands still while any known thread is runnable; when the last one blocks,
// the clock jumps to the earliest deadline any waiter or timer has, and the
// waiters it reaches wake. When nothing is pending in time and every known
// thread waits for ever, the run stops with a report of who waits on what.
//
// On the wall clock the same waits sleep for real (scaled) time instead.
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat {

struct ThreadRec {
    std::string name;
    bool known = false;
    bool first = false;       // simulated hardware: runs first at any instant
    bool inFirstPass = false; // woken first at this instant, not waiting again yet
    Waiter* waiting = nullptr;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// Longest real sleep of a wall-clock waiter before it looks at its deadline
// again (a change of the clock scale is picked up within it).
constexpr long long kMaxSleepNs = 50 * 1000 * 1000;

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kEpochDelta = 116444736000000000LL;
// System time at clock 0 on the virtual clock: 2026-01-01 00:00:00 UTC, the
// same on every run.
constexpr LONGLONG kVirtualSystemBase = kEpochDelta + 1767225600LL * 10000000LL;

// A known thread leaves the scheduler's list before it ends, so its record
// can die with the thread.
thread_local ThreadRec t_rec;

ThreadRec& CurrentRec() {
    return t_rec;
}

enum class Mode { Unset, Virtual, Wall };

struct Scheduler {
    std::atomic<int> mode{(int)Mode::Unset};
    std::atomic<ULONGLONG> virtualNow{0};
    // Wall clock: scaled steady time.
    std::mutex wallLock;
    SteadyClock::time_point anchorReal = SteadyClock::now();
    double anchorClockNs = 0;
    double factor = 1.0;
    LONGLONG wallSystemBase = 0;

    // Under the dispatcher lock.
    Waiter* first = nullptr;
    Waiter* last = nullptr;
    int runnable = 0;
    int known = 0;
    // Threads that run first, woken at this instant and not waiting again yet:
    // until they wait, the others due at this instant stay asleep.
    int firstRunning = 0;
    std::vector<ThreadRec*> knownThreads;
    ULONGLONG advances = 0;
};

Scheduler& S() {
    static auto* s = new Scheduler();
    return *s;
}

std::mutex& NamesLock() {
    static auto* m = new std::mutex();
    return *m;
}
std::unordered_map<const void*, std::string>& Names() {
    static auto* names = new std::unordered_map<const void*, std::string>();
    return *names;
}

double WallNowNsLocked(Scheduler& s, SteadyClock::time_point real) {
    double realNs =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(real - s.anchorReal).count();
    return s.anchorClockNs + realNs * s.factor;
}

void SetModeOnce(Mode m, double scale) {
    Scheduler& s = S();
    int expected = (int)Mode::Unset;
    if (!s.mode.compare_exchange_strong(expected, (int)m)) {
        if (expected == (int)m)
            return;
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                 "the clock mode was chosen after the clock had started");
    }
    std::lock_guard<std::mutex> g(s.wallLock);
    s.anchorReal = SteadyClock::now();
    s.anchorClockNs = 0;
    s.factor = scale > 0 ? scale : 1.0;
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    s.wallSystemBase =
        kEpochDelta + std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() / 100;
}

// The mode, chosen on first use: TA_WALL_CLOCK=SCALE in the environment picks the
// wall clock (SCALE times real time; 1 when empty or not a number), otherwise virtual.
Mode CurrentMode() {
    Scheduler& s = S();
    int m = s.mode.load(std::memory_order_acquire);
    if (m != (int)Mode::Unset)
        return (Mode)m;
    const char* text = std::getenv("TA_WALL_CLOCK");
    if (text != nullptr && text[0] != 0 && strcmp(text, "0") != 0) {
        char* end = nullptr;
        double scale = std::strtod(text, &end);
        SetModeOnce(Mode::Wall, (end != text && scale > 0) ? scale : 1.0);
    } else {
        SetModeOnce(Mode::Virtual, 1.0);
    }
    return (Mode)s.mode.load();
}

void Unlink(Scheduler& s, Waiter* w) {
    if (w->prev != nullptr)
        w->prev->next = w->next;
    else
        s.first = w->next;
    if (w->next != nullptr)
        w->next->prev = w->prev;
    else
        s.last = w->prev;
    w->prev = w->next = nullptr;
}

void EndFirstPassLocked(Scheduler& s, ThreadRec& rec) {
    if (rec.inFirstPass) {
        rec.inFirstPass = false;
        s.firstRunning--;
    }
}

void WakeLocked(Scheduler& s, Waiter* w) {
    Unlink(s, w);
    w->woken = true;
    // Counted runnable from now on, so time cannot move before it has run.
    s.runnable++;
    w->cv.notify_one();
}

const char* TypeName(const DISPATCHER_HEADER* h) {
    switch (h->Type) {
    case EventNotificationObject:
        return "notification event";
    case EventSynchronizationObject:
        return "synchronization event";
    case MutantObject:
        return "mutex";
    case SemaphoreObject:
        return "semaphore";
    case ThreadObject:
        return "thread";
    case TimerNotificationObject:
        return "notification timer";
    case TimerSynchronizationObject:
        return "synchronization timer";
    default:
        return "object";
    }
}

std::string NameOf(const void* object) {
    std::lock_guard<std::mutex> g(NamesLock());
    auto it = Names().find(object);
    return it == Names().end() ? std::string() : " \"" + it->second + "\"";
}

void AppendTime(std::string& out, ULONGLONG t100ns) {
    char text[64];
    snprintf(text, sizeof text, "%llu.%07llu s", (unsigned long long)(t100ns / 10000000),
             (unsigned long long)(t100ns % 10000000));
    out += text;
}

void AppendWait(std::string& out, const Waiter* w) {
    out += "waits in ";
    out += w->desc.what != nullptr ? w->desc.what : "a wait";
    if (w->desc.count > 0) {
        out += w->desc.count > 1 ? (w->desc.all ? " for all of" : " for any of") : " for";
        for (ULONG i = 0; i < w->desc.count; ++i) {
            const auto* h = static_cast<const DISPATCHER_HEADER*>(w->desc.objects[i]);
            char text[128];
            snprintf(text, sizeof text, "%s %s %p (signal state %d)", i ? "," : "", TypeName(h),
                     (const void*)h, (int)h->SignalState);
            out += text;
            out += NameOf(h);
        }
    } else if (w->desc.object != nullptr) {
        char text[64];
        snprintf(text, sizeof text, " on %p", w->desc.object);
        out += text;
        out += NameOf(w->desc.object);
    }
    out += w->finite ? ", until " : ", with no time-out";
    if (w->finite)
        AppendTime(out, w->deadline);
    out += ", since ";
    AppendTime(out, w->since);
}

[[noreturn]] void DeadlockLocked(Scheduler& s) {
    std::string report = "\n*** DEADLOCK at simulated time ";
    AppendTime(report, s.virtualNow.load());
    report += ": every thread waits and nothing is due in time\n";
    // By name, so that the same deadlock reads the same whichever thread
    // happened to start first.
    std::vector<ThreadRec*> threads = s.knownThreads;
    std::sort(threads.begin(), threads.end(),
              [](const ThreadRec* a, const ThreadRec* b) { return a->name < b->name; });
    for (ThreadRec* rec : threads) {
        report += "***   " + rec->name + ": ";
        if (rec->waiting != nullptr)
            AppendWait(report, rec->waiting);
        else
            report += "runnable";
        report += "\n";
    }
    for (Waiter* w = s.first; w != nullptr; w = w->next) {
        if (w->rec != nullptr && w->rec->known)
            continue;
        report += "***   a thread the layer does not know: ";
        AppendWait(report, w);
        report += "\n";
    }
    fputs(report.c_str(), stderr);
    fflush(stderr);
    abort();
}

// The last runnable thread just blocked: move the clock to the next deadline
// and wake whoever it reaches.
void AdvanceLocked(Scheduler& s) {
    while (s.runnable == 0) {
        ULONGLONG now = s.virtualNow.load(std::memory_order_relaxed);
        ULONGLONG next = ~0ULL;
        for (Waiter* w = s.first; w != nullptr; w = w->next)
            if (w->finite && w->deadline < next)
                next = w->deadline;
        ULONGLONG timer = NextTimerDueLocked();
        if (timer < next)
            next = timer;
        if (next == ~0ULL) {
            // Service threads idle for want of work are no deadlock; nor is a
            // wait that only a thread the layer does not know could end.
            bool stuck = false;
            for (Waiter* w = s.first; w != nullptr && !stuck; w = w->next)
                stuck = !w->desc.idle;
            if (!stuck || s.known == 0)
                return;
            DeadlockLocked(s);
        }
        if (next > now)
            s.virtualNow.store(next, std::memory_order_release);
        s.advances++;
        now = s.virtualNow.load(std::memory_order_relaxed);
        // The simulated hardware's pass at this instant comes first.
        for (Waiter* w = s.first; w != nullptr;) {
            Waiter* following = w->next;
            if (w->rec->first && w->finite && w->deadline <= now) {
                WakeLocked(s, w);
                w->rec->inFirstPass = true;
                s.firstRunning++;
            }
            w = following;
        }
        if (s.firstRunning > 0)
            return;
        FireTimersLocked(now);
        WakeReadyLocked();
    }
}

} // namespace

// ---- the clock ---------------------------------------------------------------------------

bool VirtualClock() {
    return CurrentMode() == Mode::Virtual;
}

ULONGLONG Now100ns() {
    Scheduler& s = S();
    if (CurrentMode() == Mode::Virtual)
        return s.virtualNow.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> g(s.wallLock);
    return (ULONGLONG)(WallNowNsLocked(s, SteadyClock::now()) / 100.0);
}

LONGLONG SystemTimeBase() {
    return CurrentMode() == Mode::Virtual ? kVirtualSystemBase : S().wallSystemBase;
}

long long RealNsFor(LONGLONG clock100ns) {
    Scheduler& s = S();
    std::lock_guard<std::mutex> g(s.wallLock);
    return (long long)((double)clock100ns * 100.0 / s.factor);
}

// ---- waits ------------------------------------------------------------------------------------

void BlockLocked(std::unique_lock<std::mutex>& lk, Waiter& w) {
    Scheduler& s = S();
    ULONGLONG now = Now100ns();
    if ((w.ready != nullptr && w.ready(w.ctx)) || (w.finite && w.deadline <= now))
        return;
    ThreadRec& rec = CurrentRec();
    w.rec = &rec;
    w.since = now;
    w.woken = false;
    w.prev = s.last;
    w.next = nullptr;
    if (s.last != nullptr)
        s.last->next = &w;
    else
        s.first = &w;
    s.last = &w;
    rec.waiting = &w;
    if (rec.known)
        s.runnable--;
    EndFirstPassLocked(s, rec);
    if (CurrentMode() == Mode::Virtual) {
        if (s.runnable == 0)
            AdvanceLocked(s);
        while (!w.woken)
            w.cv.wait(lk);
    } else {
        while (!w.woken) {
            long long ns = kMaxSleepNs;
            if (w.finite) {
                ULONGLONG t = Now100ns();
                if (t >= w.deadline) {
                    WakeLocked(s, &w);
                    break;
                }
                long long need = RealNsFor((LONGLONG)(w.deadline - t));
                if (need < ns)
                    ns = need < 1000 ? 1000 : need;
            }
            w.cv.wait_for(lk, std::chrono::nanoseconds(ns));
        }
    }
    rec.waiting = nullptr;
    // The waker counted this thread runnable; a thread the layer does not know
    // stops counting once it runs again.
    if (!rec.known) {
        s.runnable--;
        if (s.runnable == 0 && CurrentMode() == Mode::Virtual)
            AdvanceLocked(s);
    }
}

void WakeReadyLocked() {
    Scheduler& s = S();
    ULONGLONG now = Now100ns();
    for (Waiter* w = s.first; w != nullptr;) {
        Waiter* next = w->next;
        const bool due = w->finite && w->deadline <= now && (s.firstRunning == 0 || w->rec->first);
        if (due || (w->ready != nullptr && w->ready(w->ctx)))
            WakeLocked(s, w);
        w = next;
    }
}

void NotifyDispatcher() {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    WakeReadyLocked();
}

// ---- known threads ------------------------------------------------------------------------

void ThreadExpectLocked() {
    Scheduler& s = S();
    s.known++;
    s.runnable++;
}

void ThreadUnexpectLocked() {
    Scheduler& s = S();
    s.known--;
    s.runnable--;
    if (s.runnable == 0 && CurrentMode() == Mode::Virtual)
        AdvanceLocked(s);
}

void ThreadBeginKnownLocked(const char* name) {
    ThreadRec& rec = CurrentRec();
    if (rec.known)
        return;
    rec.known = true;
    rec.name = name;
    S().knownThreads.push_back(&rec);
}

void ThreadEndKnownLocked() {
    Scheduler& s = S();
    ThreadRec& rec = CurrentRec();
    if (!rec.known)
        return;
    rec.known = false;
    EndFirstPassLocked(s, rec);
    for (size_t i = 0; i < s.knownThreads.size(); ++i)
        if (s.knownThreads[i] == &rec) {
            s.knownThreads.erase(s.knownThreads.begin() + (long)i);
            break;
        }
    ThreadUnexpectLocked();
}

bool CurrentThreadKnown() {
    return t_rec.known;
}

} // namespace plat

using namespace plat;

extern "C" void plat_use_wall_clock(double factor) {
    SetModeOnce(Mode::Wall, factor);
}

extern "C" BOOLEAN plat_clock_is_virtual(void) {
    return VirtualClock() ? TRUE : FALSE;
}

extern "C" void plat_set_clock_scale(double factor) {
    if (!(factor > 0))
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                 "plat_set_clock_scale needs a positive factor");
    if (CurrentMode() == Mode::Virtual)
        return; // virtual time runs as fast as the threads allow
    Scheduler& s = S();
    {
        std::lock_guard<std::mutex> g(s.wallLock);
        auto real = SteadyClock::now();
        s.anchorClockNs = WallNowNsLocked(s, real);
        s.anchorReal = real;
        s.factor = factor;
    }
    // Sleeping waiters recompute their real deadlines.
    std::lock_guard<std::mutex> lk(DispatcherLock());
    for (Waiter* w = s.first; w != nullptr; w = w->next)
        w->cv.notify_one();
}

extern "C" double plat_clock_scale(void) {
    if (CurrentMode() == Mode::Virtual)
        return 1.0;
    Scheduler& s = S();
    std::lock_guard<std::mutex> g(s.wallLock);
    return s.factor;
}

extern "C" ULONGLONG plat_clock_now(void) {
    return Now100ns();
}

extern "C" ULONGLONG plat_clock_advances(void) {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    return S().advances;
}

extern "C" void plat_thread_register(const char* name) {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    if (CurrentThreadKnown())
        return;
    ThreadExpectLocked();
    ThreadBeginKnownLocked(name != nullptr ? name : "registered thread");
}

extern "C" void plat_thread_unregister(void) {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    ThreadEndKnownLocked();
}

extern "C" void plat_thread_expect(void) {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    ThreadExpectLocked();
}

extern "C" void plat_thread_adopt(const char* name) {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    ThreadBeginKnownLocked(name != nullptr ? name : "registered thread");
}

extern "C" void plat_thread_runs_first(void) {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    CurrentRec().first = true;
}

extern "C" void plat_name_object(const void* object, const char* name) {
    std::lock_guard<std::mutex> g(NamesLock());
    if (name == nullptr)
        Names().erase(object);
    else
        Names()[object] = name;
}

extern "C" void plat_sleep_100ns(ULONGLONG duration) {
    std::unique_lock<std::mutex> lk(DispatcherLock());
    Waiter w;
    w.finite = true;
    w.deadline = Now100ns() + duration;
    w.desc.what = "plat_sleep";
    while (Now100ns() < w.deadline)
        BlockLocked(lk, w);
}

extern "C" BOOLEAN plat_wait_until(BOOLEAN (*condition)(void* context), void* context,
                                   ULONGLONG timeout100ns, const char* what) {
    // The condition reads state other threads change under their own locks;
    // it is looked at again after every short sleep of simulated time.
    const ULONGLONG step = 1250; // one microframe
    ULONGLONG end = Now100ns() + timeout100ns;
    for (;;) {
        if (condition(context))
            return TRUE;
        ULONGLONG now = Now100ns();
        if (now >= end)
            return FALSE;
        std::unique_lock<std::mutex> lk(DispatcherLock());
        Waiter w;
        w.finite = true;
        w.deadline = now + step < end ? now + step : end;
        w.desc.what = what != nullptr ? what : "plat_wait_until";
        BlockLocked(lk, w);
    }
}
