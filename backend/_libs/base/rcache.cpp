#include "base/rcache.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/list.h"
#include "base/times.h"

void (*rcache_on_request)(rcache_t *, const char *, void *) = nullptr;
void (*rcache_on_response)(rcache_t *, const char *, void *, void *) = nullptr;
void (*rcache_on_free)(rcache_t *, void *) = nullptr;
int64_t (*rcache_param_clock)(void) = time_clock;

namespace {

struct entry_t {
    const char *key;  // the map's own copy: what the hooks get
    void *response;
    uint8_t in_flight;
    uint8_t stored;  // a response (none included) is held and ages from time
    list_t *waiters;
    int64_t time;  // when the request in flight, or the one that got the stored response, started
};

struct key_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Reported like a failed assert but not compiled out by NDEBUG: a missing hook is a build fault
// that must stop every build at start-up.
void require(bool ok, const char *text, unsigned line) {
    if (ok) return;
    fprintf(stderr, "%s: %s:%u: rcache_init: Assertion `%s' failed.\n", program_invocation_short_name, __FILE__, line,
            text);
    abort();
}
#define RCACHE_REQUIRE(x) require(x, #x, __LINE__)

}  // namespace

// Node-based map: entries keep their address while hooks add keys.
struct rcache_map_t {
    std::unordered_map<std::string, entry_t, key_hash, std::equal_to<>> map;
};

namespace {

entry_t *find_or_add(rcache_t *cache, const char *key) {
    auto &map = (*cache)->map;
    auto it = map.find(std::string_view(key));
    if (it == map.end()) {
        it = map.emplace(key, entry_t{nullptr, nullptr, 0, 0, list_init(0), 0}).first;
        it->second.key = it->first.c_str();
    }
    return &it->second;
}

void drop_response(rcache_t *cache, entry_t *e) {
    if (e->response) rcache_on_free(cache, e->response);
    e->response = nullptr;
    e->stored = 0;
}

// Hands the response to the waiters taken out of the list first, so that a hook that asks
// again for the key joins the next cycle instead of this one.
void deliver(rcache_t *cache, entry_t *e, void *response) {
    list_t *waiters = e->waiters;
    e->waiters = list_init(0);
    while (waiters->count) rcache_on_response(cache, e->key, response, list_pop(waiters));
    list_free(waiters);
}

}  // namespace

void rcache_init(rcache_t *cache) {
    *cache = new rcache_map_t;
    RCACHE_REQUIRE(rcache_on_free && "rcache_on_free not defined");
    RCACHE_REQUIRE(rcache_on_request && "rcache_on_request not defined");
    RCACHE_REQUIRE(rcache_on_response && "rcache_on_response not defined");
}

void rcache_request(rcache_t *cache, const char *key, int max_age, void *object) {
    if (!cache || !*cache || !key) return;
    entry_t *e = find_or_add(cache, key);
    if (e->stored) {
        if (rcache_param_clock() - e->time < max_age) {
            rcache_on_response(cache, e->key, e->response, object);
            return;
        }
        drop_response(cache, e);
    }
    list_push(e->waiters, object);
    if (e->in_flight) return;
    e->in_flight = 1;
    e->time = rcache_param_clock();
    rcache_on_request(cache, e->key, object);
}

void rcache_response(rcache_t *cache, const char *key, void *response) {
    if (!cache || !*cache || !key) return;
    entry_t *e = find_or_add(cache, key);
    drop_response(cache, e);
    // The response ages from its request: what a command printed is as old as its start, and a
    // caller whose period equals its maximum age would otherwise get every other answer stored.
    if (!e->in_flight) e->time = rcache_param_clock();
    e->in_flight = 0;
    e->response = response;
    e->stored = 1;
    deliver(cache, e, response);
}

void rcache_reset(rcache_t *cache) {
    if (!cache || !*cache) return;
    auto &map = (*cache)->map;
    for (auto &[key, e] : map) {
        deliver(cache, &e, nullptr);
        list_free(e.waiters);
        drop_response(cache, &e);
    }
    map.clear();
}

void rcache_free(rcache_t *cache) {
    if (!cache || !*cache) return;
    rcache_reset(cache);
    delete *cache;
    *cache = nullptr;
}
