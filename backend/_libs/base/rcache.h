// Request cache: many callers share one expensive request per key and reuse its response
// while it is younger than each caller's maximum age. The first caller of a cycle starts the
// request through rcache_on_request; rcache_response stores the answer and hands it to every
// caller that waited for it. What a request or a response is stays the program's business.
// Ownership: the cache owns each stored response (freed through rcache_on_free when replaced
// or reset) and its key copies; a caller's object goes to rcache_on_response, which frees it.
// Hooks get the cache's own copy of the key, valid until the next reset.
// Main thread only; hooks run synchronously and may call rcache_request again.
#pragma once

#include <cstdint>

struct rcache_map_t;
typedef rcache_map_t *rcache_t;

// All three must be set before rcache_init.
extern void (*rcache_on_request)(rcache_t *cache, const char *key, void *object);
extern void (*rcache_on_response)(rcache_t *cache, const char *key, void *response, void *object);
extern void (*rcache_on_free)(rcache_t *cache, void *response);
// Monotonic milliseconds that ages responses, read when a request starts and when a caller
// asks; tests pin it, and a caller may return its own notion of "now" (a due time).
extern int64_t (*rcache_param_clock)(void);

void rcache_init(rcache_t *cache);
// A stored response younger than max_age ms, counted from the start of its request, is handed
// back at once; otherwise the object waits for the key's next response, and the first waiter
// of a cycle starts the request.
void rcache_request(rcache_t *cache, const char *key, int max_age, void *object);
// Stores the response (none too) and hands it to every waiter in arrival order. A response
// with no request in flight ages from now.
void rcache_response(rcache_t *cache, const char *key, void *response);
// Every waiter gets none, every entry and stored response is freed; the map stays.
void rcache_reset(rcache_t *cache);
void rcache_free(rcache_t *cache);
