/*
 * Tests a registry of mutexes keyed by name strings, where mtx_lock and mtx_unlock take a name and
 * a record exists only while that name is held or awaited. mtx_count reports the live records, and
 * mtx_free reports how many it could not destroy. The fixture calls mtx_init before each test and
 * expects mtx_free to return 0 afterwards, so every test must unlock each name it locks.
 * Cross-thread waits are bounded by timeouts, so a deadlock fails the test instead of hanging it.
 */
#include "base/mtx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

struct Mtx : ::testing::Test {
    void SetUp() override { mtx_init(); }
    void TearDown() override { EXPECT_EQ(mtx_free(), 0u); }
};

// Four threads run 2000 rounds each, so a correct lock gives exactly 8000 increments, and the peak
// number of threads inside the section must stay at 1.
TEST_F(Mtx, ThreadsOnOneNameRunOneAfterTheOther) {
    // A plain counter: ThreadSanitizer reports a race if two holders ever overlap.
    long counter = 0;
    std::atomic<int> inside{0}, most{0};
    auto work = [&] {
        for (int i = 0; i < 2000; i++) {
            mtx_lock("var.a");
            int n = ++inside;
            most = std::max(most.load(), n);
            counter++;
            --inside;
            mtx_unlock("var.a");
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) threads.emplace_back(work);
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(most, 1);
    EXPECT_EQ(mtx_count(), 0u);
}

// The 3 s bound turns a wrongly shared lock between "var.a" and "var.b" into a failure rather than
// a hang.
TEST_F(Mtx, AHeldNameNeverBlocksAnother) {
    mtx_lock("var.a");
    auto other = std::async(std::launch::async, [] {
        mtx_lock("var.b");
        mtx_unlock("var.b");
    });
    EXPECT_EQ(other.wait_for(milliseconds(3000)), std::future_status::ready);
    mtx_unlock("var.a");
}

TEST_F(Mtx, RecordLivesWhileHeldOrAwaitedAndGoesAtTheLastUnlock) {
    // Unlocking a name that was never locked, and locking or unlocking null, must leave no record
    // behind.
    mtx_unlock("never.locked");
    mtx_lock(nullptr);
    mtx_unlock(nullptr);
    EXPECT_EQ(mtx_count(), 0u);

    mtx_lock("UPLOAD");
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        mtx_lock("UPLOAD");
        got = true;
        mtx_unlock("UPLOAD");
    });
    // The 50 ms pause lets the waiter block on "UPLOAD"; one record is still expected for holder
    // and waiter together.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(got);
    EXPECT_EQ(mtx_count(), 1u);
    mtx_unlock("UPLOAD");  // the waiter's count keeps the record
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(mtx_count(), 0u);

    mtx_lock("UPLOAD");  // a new record after the old one went
    EXPECT_EQ(mtx_count(), 1u);
    mtx_unlock("UPLOAD");
}

TEST_F(Mtx, ARecordLetGoOfServesTheNextNameOfAnyLength) {
    // Each name locked once in turn, as a writer of many files does: the record of the last
    // one serves the next, and must bear its name, not the one before.
    const char *names[] = {"a", "a.much.longer.name.than.before", "b", "a"};
    for (const char *name : names) {
        mtx_lock(name);
        auto probe = [](const char *n) {
            return std::async(std::launch::async, [n] {
                mtx_lock(n);
                mtx_unlock(n);
            });
        };
        // Every other name must be lockable while this one is held, including an earlier name
        // whose record may have been reused.
        for (const char *other : names) {
            if (strcmp(other, name) == 0) continue;
            EXPECT_EQ(probe(other).wait_for(milliseconds(3000)), std::future_status::ready) << name << " " << other;
        }
        auto same = probe(name);
        // A probe on the held name must still be blocked after 50 ms, and must finish once the
        // name is unlocked.
        EXPECT_EQ(same.wait_for(milliseconds(50)), std::future_status::timeout) << name;
        mtx_unlock(name);
        EXPECT_EQ(same.wait_for(milliseconds(3000)), std::future_status::ready) << name;
        EXPECT_EQ(mtx_count(), 0u);
    }
}

// This test sits outside the fixture because it calls mtx_free while a name is held, which reports
// 1 record left. The record then goes at the last unlock, and a second mtx_free returns 0.
TEST(MtxFree, LeavesAHeldNameToItsLastUnlock) {
    mtx_init();
    mtx_lock("held");
    EXPECT_EQ(mtx_free(), 1u) << "a held mutex is not destroyed";
    mtx_unlock("held");
    EXPECT_EQ(mtx_count(), 0u);
    EXPECT_EQ(mtx_free(), 0u);
}

}  // namespace
