#include "base/thrd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits (bounded) until pred holds.
template <class P>
bool eventually(P pred, milliseconds limit = milliseconds(5000)) {
    auto end = clk::now() + limit;
    while (!pred()) {
        if (clk::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

struct Calls {
    std::mutex lock;
    std::vector<clk::time_point> at;
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return at.size();
    }
};

void note(thrd_ctx_t *, void *user) {
    Calls *c = static_cast<Calls *>(user);
    std::lock_guard<std::mutex> g(c->lock);
    c->at.push_back(clk::now());
}

TEST(Thrd, FreshRecordRunsAtOnceThenEveryInterval) {
    thrd_ctx_t t{};
    Calls calls;
    auto started = clk::now();
    // Far apart, so a loaded or emulated machine can't blur the first call into the interval.
    ASSERT_EQ(thrd_start(&t, note, &calls, 1000000), 0);
    ASSERT_TRUE(eventually([&] { return calls.count() >= 3; }, milliseconds(10000)));
    thrd_stop(&t);
    std::lock_guard<std::mutex> g(calls.lock);
    EXPECT_LT(calls.at[0] - started, milliseconds(500)) << "the first call does not wait an interval";
    for (size_t i = 1; i < calls.at.size(); i++)
        // The stamps are taken inside the routine, a little after the worker's own due times.
        EXPECT_GE(calls.at[i] - calls.at[i - 1], milliseconds(990)) << "call " << i << " came early";
}

// Between its calls the worker sleeps: at a 20 ms interval its thread uses a few ms of CPU in a
// second, where a wait cut short (a unit mistaken) turns it into a spin costing hundreds.
struct Spent {
    std::atomic<int> calls{0};
    std::atomic<int64_t> cpu_us{-1};
};

TEST(Thrd, TheWorkerSleepsBetweenCalls) {
    thrd_ctx_t t{};
    Spent s;
    auto routine = [](thrd_ctx_t *, void *u) { static_cast<Spent *>(u)->calls++; };
    auto on_stop = [](thrd_ctx_t *, void *u) {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        static_cast<Spent *>(u)->cpu_us = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    };
    ASSERT_EQ(thrd_start_ex(&t, nullptr, routine, on_stop, &s, 20000), 0);
    std::this_thread::sleep_for(milliseconds(1000));
    thrd_stop(&t);
    EXPECT_GE(s.calls, 10) << "the routine ran";
    EXPECT_LT(s.cpu_us, 40000) << "the worker's thread used " << s.cpu_us << " us of CPU in 1 s";
}

struct Stopping {
    std::atomic<int> starts{0}, stops{0};
    std::atomic<bool> in_routine{false}, routine_done{false}, done_before_stop{false};
    std::thread::id stop_thread;
};

TEST(Thrd, StopDuringLongRoutineReturnsAfterItAndOnStop) {
    thrd_ctx_t t{};
    Stopping s;
    auto on_start = [](thrd_ctx_t *, void *u) { static_cast<Stopping *>(u)->starts++; };
    auto routine = [](thrd_ctx_t *, void *u) {
        Stopping *s = static_cast<Stopping *>(u);
        s->in_routine = true;
        std::this_thread::sleep_for(milliseconds(300));
        s->routine_done = true;
    };
    auto on_stop = [](thrd_ctx_t *, void *u) {
        Stopping *s = static_cast<Stopping *>(u);
        s->done_before_stop = s->routine_done.load();
        s->stop_thread = std::this_thread::get_id();
        s->stops++;
    };
    ASSERT_EQ(thrd_start_ex(&t, on_start, routine, on_stop, &s, 1000), 0);
    ASSERT_TRUE(eventually([&] { return s.in_routine.load(); }));
    thrd_stop(&t);
    EXPECT_TRUE(s.routine_done) << "stop returned while the routine still ran";
    EXPECT_EQ(s.starts, 1);
    EXPECT_EQ(s.stops, 1);
    EXPECT_TRUE(s.done_before_stop);
    EXPECT_NE(s.stop_thread, std::this_thread::get_id()) << "on_stop runs on the worker";
}

// The worker sleeps until its next call is due; a stop wakes it instead of waiting that out,
// and a restarted record still counts the interval from its last call.
TEST(Thrd, StopIsImmediateAndRestartKeepsTheLastRun) {
    thrd_ctx_t t{};
    Calls calls;
    ASSERT_EQ(thrd_start(&t, note, &calls, 60 * 1000 * 1000), 0);
    ASSERT_TRUE(eventually([&] { return calls.count() == 1; }));
    auto before = clk::now();
    thrd_stop(&t);
    EXPECT_LT(clk::now() - before, milliseconds(2000));
    int64_t last = t.last_run;
    EXPECT_NE(last, 0);

    ASSERT_EQ(thrd_start(&t, note, &calls, 60 * 1000 * 1000), 0);
    std::this_thread::sleep_for(milliseconds(200));
    thrd_stop(&t);
    EXPECT_EQ(calls.count(), 1u) << "a restart within the interval does not call again";
    EXPECT_EQ(t.last_run, last);
}

TEST(Thrd, StopWithoutWorkerReturnsAtOnceAndStartRefusesASecondWorker) {
    thrd_ctx_t t{};
    thrd_stop(&t);  // never started
    Calls calls;
    ASSERT_EQ(thrd_start(&t, note, &calls, 1000000), 0);
    EXPECT_EQ(thrd_start(&t, note, &calls, 1000000), EBUSY);
    thrd_stop(&t);
    thrd_stop(&t);  // already stopped
    EXPECT_EQ(t.running, 0);
}

// A callback that stops its own record cannot wait for itself: refused, the worker goes on
// until its owner stops it.
struct SelfStop {
    std::atomic<int> calls{0}, start_rc{-1}, routine_rc{-1}, stop_rc{-1};
};

TEST(Thrd, StopFromTheWorkerIsRefused) {
    thrd_ctx_t t{};
    SelfStop s;
    auto on_start = [](thrd_ctx_t *t, void *u) { static_cast<SelfStop *>(u)->start_rc = thrd_stop(t); };
    auto routine = [](thrd_ctx_t *t, void *u) {
        SelfStop *s = static_cast<SelfStop *>(u);
        if (s->calls++ == 0) s->routine_rc = thrd_stop(t);
    };
    auto on_stop = [](thrd_ctx_t *t, void *u) { static_cast<SelfStop *>(u)->stop_rc = thrd_stop(t); };
    ASSERT_EQ(thrd_start_ex(&t, on_start, routine, on_stop, &s, 1000), 0);
    EXPECT_TRUE(eventually([&] { return s.calls >= 3; })) << "the worker ended after stopping itself";
    EXPECT_EQ(thrd_stop(&t), 0);
    EXPECT_EQ(s.start_rc, EDEADLK);
    EXPECT_EQ(s.routine_rc, EDEADLK);
    EXPECT_EQ(s.stop_rc, EDEADLK);
    EXPECT_EQ(t.started, 0);
}

}  // namespace
