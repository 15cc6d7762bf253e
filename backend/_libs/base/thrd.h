// thrd: one routine run periodically on a worker thread of its own until the owner stops it.
// The owner embeds a thrd_ctx_t (usually a zero-initialised global), starts it and stops it
// from one controlling thread; thrd_stop joins the worker, so once it returns no callback runs
// any more and the record may be started again or dropped. The three callbacks always run on
// the worker thread; the routine runs without the record's mutex held, so it may take it with
// thrd_lock and may read `running` to cut a long job short.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct thrd_ctx_t;

typedef void (*thrd_fn_t)(thrd_ctx_t *t, void *user);

struct thrd_ctx_t {
    int32_t interval;              // us between the starts of two routine calls; <= 0: no pause
    std::atomic<uint8_t> running;  // 1 while the worker is to go on
    pthread_mutex_t mutex;         // guards the wait on `condition`; offered through thrd_lock
    pthread_cond_t condition;      // wakes the waiting worker when it is told to stop
    thrd_fn_t on_start;            // none or called once before the first cycle
    thrd_fn_t routine;
    thrd_fn_t on_stop;  // none or called once after the last cycle
    void *user;
    int64_t last_run;  // wall clock (us) at the start of the last routine call, 0 = never
    pthread_t thread;
    uint8_t started;  // a worker exists and is still to be joined (controlling thread only)
};

// Both return 0, EBUSY when the record already has a worker, or the error of the thread
// creation (the record is left stopped).
int thrd_start(thrd_ctx_t *t, thrd_fn_t routine, void *user, int32_t interval);
int thrd_start_ex(thrd_ctx_t *t, thrd_fn_t on_start, thrd_fn_t routine, thrd_fn_t on_stop, void *user,
                  int32_t interval);
// Tells the worker to end and waits until it has: a routine call under way finishes first,
// then on_stop runs. Returns 0, at once for a record without a worker; EDEADLK, doing
// nothing, when called from the record's own worker (a callback cannot wait for itself).
int thrd_stop(thrd_ctx_t *t);
void thrd_lock(thrd_ctx_t *t);
void thrd_unlock(thrd_ctx_t *t);
