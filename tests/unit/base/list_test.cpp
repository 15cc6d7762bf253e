/*
 * Unit tests for the doubly linked list: a bounded queue that refuses pushes while full, insertion
 * before or after nodes and removal that keep head, tail and both link directions consistent, and
 * clearing a list that holds a null payload. Each test owns its list through a unique_ptr whose
 * deleter is list_free, and payloads() checks each state against both walks.
 */
#include "base/list.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using list_ptr = std::unique_ptr<list_t, decltype(&list_free)>;

// The deleter runs list_free when the test ends, even when an ASSERT leaves the test early.
list_ptr make_list(uint32_t max) { return {list_init(max), &list_free}; }

// Payloads head to tail, checked against the tail-to-head walk so a broken prev link shows.
std::vector<void *> payloads(const list_t *l) {
    std::vector<void *> fwd, back;
    for (auto *n = l->head; n; n = n->next) fwd.push_back(n->data);
    // Inserting at the front puts the backward walk back in head-to-tail order, so both vectors
    // compare directly.
    for (auto *n = l->tail; n; n = n->prev) back.insert(back.begin(), n->data);
    EXPECT_EQ(fwd, back);
    EXPECT_EQ(fwd.size(), l->count);
    return fwd;
}

// Only their addresses are used, as distinct payload pointers; the values are never read.
int a, b, c, d;

TEST(List, BoundedQueueRefusesWhileFullAndAcceptsAfterPop) {
    auto l = make_list(2);
    EXPECT_NE(list_push(l.get(), &a), nullptr);
    EXPECT_NE(list_push(l.get(), &b), nullptr);
    EXPECT_TRUE(l->full);
    EXPECT_EQ(list_push(l.get(), &c), nullptr);
    // While the list is full, a push with a null anchor is refused just like a plain push.
    EXPECT_EQ(list_push_before(l.get(), nullptr, &c), nullptr);
    EXPECT_EQ(payloads(l.get()), (std::vector<void *>{&a, &b}));

    EXPECT_EQ(list_pop(l.get()), &a);
    EXPECT_FALSE(l->full);
    EXPECT_NE(list_push(l.get(), &c), nullptr);
    EXPECT_EQ(payloads(l.get()), (std::vector<void *>{&b, &c}));
    EXPECT_EQ(list_first(l.get()), &b);
    EXPECT_EQ(list_last(l.get()), &c);
}

TEST(List, InsertAndRemoveKeepLinksAndEnds) {
    auto l = make_list(0);
    list_node_t *nb = list_push_after(l.get(), nullptr, &b);  // into an empty list
    EXPECT_EQ(l->head, nb);
    EXPECT_EQ(l->tail, nb);
    list_push_before(l.get(), nullptr, &a);  // new head
    list_node_t *nd = list_push(l.get(), &d);
    list_push_before(l.get(), nd, &c);  // middle
    EXPECT_EQ(payloads(l.get()), (std::vector<void *>{&a, &b, &c, &d}));
    EXPECT_FALSE(l->full);

    EXPECT_EQ(list_remove(l.get(), nb), &b);
    EXPECT_EQ(list_remove(l.get(), nd), &d);  // the tail moves back
    EXPECT_EQ(payloads(l.get()), (std::vector<void *>{&a, &c}));
    EXPECT_EQ(list_remove(l.get(), nullptr), nullptr);
}

TEST(List, ClearEmptiesEvenWithNonePayloads) {
    auto l = make_list(0);
    list_push(l.get(), &a);
    // The null payload sits in the middle, so clear has to go past it to empty the list.
    list_push(l.get(), nullptr);
    list_push(l.get(), &b);
    EXPECT_EQ(list_clear(l.get()), 0);
    EXPECT_EQ(l->count, 0u);
    EXPECT_EQ(l->head, nullptr);
    EXPECT_EQ(l->tail, nullptr);
    EXPECT_EQ(list_pop(l.get()), nullptr);
    EXPECT_EQ(list_first(l.get()), nullptr);
    // A null list must be accepted by list_free.
    list_free(nullptr);
}

}  // namespace
