// Worker thread: the cycle waits on the condition until the next call is due, so a stop
// wakes it at once instead of at its next poll.
#include "base/thrd.h"

#include <cerrno>
#include <ctime>

namespace {

int64_t wall_us(void) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The wait runs on the monotonic clock: a wall clock stepped back during the wait must not
// stretch it (the next check then sees a huge gap and runs the routine at once).
timespec monotonic_after(int64_t us) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t ns = ts.tv_nsec + (us % 1000000) * 1000;
    ts.tv_sec += time_t(us / 1000000 + ns / 1000000000);
    ts.tv_nsec = long(ns % 1000000000);
    return ts;
}

// The record whose worker runs on this thread: a stop from there could never join itself.
thread_local const thrd_ctx_t *own_record;

void *worker(void *arg) {
    thrd_ctx_t *t = static_cast<thrd_ctx_t *>(arg);
    own_record = t;
    if (t->on_start) t->on_start(t, t->user);
    pthread_mutex_lock(&t->mutex);
    while (t->running) {
        int64_t now = wall_us();
        // Unsigned, so a wall clock that stepped back reads as a long gap.
        uint64_t since = uint64_t(now) - uint64_t(t->last_run);
        if (t->interval > 0 && since < uint64_t(t->interval)) {
            timespec due = monotonic_after(int64_t(t->interval) - int64_t(since));
            pthread_cond_timedwait(&t->condition, &t->mutex, &due);
            continue;
        }
        t->last_run = now;
        pthread_mutex_unlock(&t->mutex);
        t->routine(t, t->user);
        pthread_mutex_lock(&t->mutex);
    }
    pthread_mutex_unlock(&t->mutex);
    if (t->on_stop) t->on_stop(t, t->user);
    return nullptr;
}

}  // namespace

int thrd_start_ex(thrd_ctx_t *t, thrd_fn_t on_start, thrd_fn_t routine, thrd_fn_t on_stop, void *user,
                  int32_t interval) {
    if (t->started) return EBUSY;
    t->on_start = on_start;
    t->routine = routine;
    t->on_stop = on_stop;
    t->user = user;
    t->interval = interval;
    pthread_mutex_init(&t->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&t->condition, &attr);
    pthread_condattr_destroy(&attr);
    t->running = 1;
    int rc = pthread_create(&t->thread, nullptr, worker, t);
    if (rc) {
        t->running = 0;
        pthread_cond_destroy(&t->condition);
        pthread_mutex_destroy(&t->mutex);
        return rc;
    }
    t->started = 1;
    return 0;
}

int thrd_start(thrd_ctx_t *t, thrd_fn_t routine, void *user, int32_t interval) {
    return thrd_start_ex(t, t->on_start, routine, t->on_stop, user, interval);
}

int thrd_stop(thrd_ctx_t *t) {
    if (own_record == t) return EDEADLK;
    if (!t->started) return 0;
    pthread_mutex_lock(&t->mutex);
    t->running = 0;
    pthread_cond_signal(&t->condition);
    pthread_mutex_unlock(&t->mutex);
    // Joined, not detached: the mutex and condition go only once the worker is gone.
    pthread_join(t->thread, nullptr);
    t->started = 0;
    pthread_cond_destroy(&t->condition);
    pthread_mutex_destroy(&t->mutex);
    return 0;
}

void thrd_lock(thrd_ctx_t *t) { pthread_mutex_lock(&t->mutex); }

void thrd_unlock(thrd_ctx_t *t) { pthread_mutex_unlock(&t->mutex); }
