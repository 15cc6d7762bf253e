// The request cache with recording hooks and a pinned clock.
#include "base/rcache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

int64_t now = 1000;
std::vector<std::string> events;  // "req key obj", "resp key response obj", "free response"
rcache_t *again_cache = nullptr;  // when set, the response hook asks again for the key once

const char *name(void *p) { return p ? static_cast<const char *>(p) : "none"; }

void on_request(rcache_t *, const char *key, void *object) {
    events.push_back(std::string("req ") + key + " " + name(object));
}

void on_response(rcache_t *cache, const char *key, void *response, void *object) {
    events.push_back(std::string("resp ") + key + " " + name(response) + " " + name(object));
    if (again_cache == cache) {
        again_cache = nullptr;
        rcache_request(cache, key, 0, const_cast<char *>("again"));
    }
}

void on_free(rcache_t *, void *response) { events.push_back(std::string("free ") + name(response)); }

class RcacheTest : public ::testing::Test {
protected:
    rcache_t cache = nullptr;
    void SetUp() override {
        rcache_on_request = on_request;
        rcache_on_response = on_response;
        rcache_on_free = on_free;
        rcache_param_clock = [] { return now; };
        now = 1000;
        events.clear();
        rcache_init(&cache);
    }
    void TearDown() override { rcache_free(&cache); }
    void ask(const char *key, int max_age, const char *object) {
        rcache_request(&cache, key, max_age, const_cast<char *>(object));
    }
    void answer(const char *key, const char *response) { rcache_response(&cache, key, const_cast<char *>(response)); }
    std::vector<std::string> take() { return std::move(events); }
};

using V = std::vector<std::string>;

TEST_F(RcacheTest, WaitersShareOneRequestAndAreAnsweredInArrivalOrder) {
    ask("k", 1000, "a");
    ask("k", 1000, "b");
    ask("k", 0, "c");         // in flight: waits whatever its age
    ask("k", 1000, nullptr);  // an object of none is a waiter too
    ask("j", 1000, "d");
    EXPECT_EQ(take(), (V{"req k a", "req j d"}));
    answer("k", "R");
    EXPECT_EQ(take(), (V{"resp k R a", "resp k R b", "resp k R c", "resp k R none"}));
}

// Ages count from the request: a command that took 950 ms printed what was true at its start,
// and a caller due every 1000 ms with a maximum age of 1000 must not be handed it a second time.
TEST_F(RcacheTest, AStoredResponseServesCallersWhileYoungerThanTheirMaximumAgeFromItsRequest) {
    ask("k", 1000, "a");
    now += 150;
    answer("k", "R1");
    take();
    now += 50;  // 200 ms after the request
    ask("k", 1000, "b");
    EXPECT_EQ(take(), (V{"resp k R1 b"}));
    ask("k", 0, "c");  // an age of 0 never reads the store
    EXPECT_EQ(take(), (V{"free R1", "req k c"}));
    now += 950;
    answer("k", "R2");
    take();
    now += 50;  // exactly the maximum age after c's request, 50 ms after the answer: stale
    ask("k", 1000, "d");
    EXPECT_EQ(take(), (V{"free R2", "req k d"}));
}

TEST_F(RcacheTest, ResetAnswersEveryWaiterWithNoneAndALateResponseFindsNobody) {
    ask("k", 1000, "a");
    ask("k", 1000, "b");
    answer("j", "J");
    take();
    rcache_reset(&cache);
    V got = take();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (V{"free J", "resp k none a", "resp k none b"}));
    answer("k", "late");  // the run that was in flight
    EXPECT_EQ(take(), V{});
    ask("k", 1000, "c");
    EXPECT_EQ(take(), (V{"resp k late c"}));
}

TEST_F(RcacheTest, AHookThatAsksAgainJoinsTheNextCycle) {
    ask("k", 1000, "a");
    take();
    again_cache = &cache;
    answer("k", "R");
    // The stored response is stale for an age of 0: a new request starts for the new waiter,
    // and the waiter is not handed the response that is being delivered.
    EXPECT_EQ(take(), (V{"resp k R a", "free R", "req k again"}));
    answer("k", "S");
    EXPECT_EQ(take(), (V{"resp k S again"}));
}

TEST(RcacheDeathTest, AMissingHookStopsTheProgramAtInitNamingTheFirstMissing) {
    struct Case {
        bool free, request, response;
        const char *message;
    } cases[] = {
        {false, false, false, "rcache_on_free && \"rcache_on_free not defined\""},
        {true, false, true, "rcache_on_request && \"rcache_on_request not defined\""},
        {true, true, false, "rcache_on_response && \"rcache_on_response not defined\""},
    };
    for (const Case &c : cases) {
        rcache_on_free = c.free ? on_free : nullptr;
        rcache_on_request = c.request ? on_request : nullptr;
        rcache_on_response = c.response ? on_response : nullptr;
        rcache_t cache = nullptr;
        EXPECT_DEATH(rcache_init(&cache), testing::HasSubstr(c.message));
    }
}

}  // namespace
