/*
 * Implements a doubly linked list that keeps both its head and its tail, so a push at either end
 * or the removal of any node takes constant time. link_node does every insert and keeps the count
 * and the full flag up to date. list_remove undoes an insert and clears full, since one slot is
 * then free.
 */
#include "base/list.h"

#include <cstdlib>

list_t *list_init(uint32_t max) {
    auto *list = static_cast<list_t *>(calloc(1, sizeof(list_t)));
    list->max = max;
    return list;
}

void list_free(list_t *list) {
    if (!list) return;
    list_clear(list);
    free(list);
}

// Recomputed after each insert: with max 2 the list turns full on the second push and refuses the
// third.
void list_full(list_t *list) { list->full = list->max != 0 && list->count >= list->max; }

// Links a new node between prev and next (either may be none).
static list_node_t *link_node(list_t *list, list_node_t *prev, list_node_t *next, void *data) {
    if (list->full) return nullptr;
    auto *node = static_cast<list_node_t *>(malloc(sizeof(list_node_t)));
    node->data = data;
    node->prev = prev;
    node->next = next;
    if (prev) prev->next = node;
    else
        list->head = node;
    if (next) next->prev = node;
    else
        list->tail = node;
    list->count++;
    list_full(list);
    return node;
}

list_node_t *list_push_after(list_t *list, list_node_t *node, void *data) {
    // On an empty list the node stays none, so both neighbours are none and the new node becomes
    // both head and tail.
    if (!node) node = list->tail;
    return link_node(list, node, node ? node->next : nullptr, data);
}

list_node_t *list_push_before(list_t *list, list_node_t *node, void *data) {
    if (!node) node = list->head;
    return link_node(list, node ? node->prev : nullptr, node, data);
}

list_node_t *list_push(list_t *list, void *data) { return list_push_after(list, list->tail, data); }

void *list_remove(list_t *list, list_node_t *node) {
    if (!node || list->count == 0) return nullptr;
    if (node->prev) node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next) node->next->prev = node->prev;
    else
        list->tail = node->prev;
    void *data = node->data;
    free(node);
    list->count--;
    list->full = 0;
    return data;
}

// Popping the head while list_push appends at the tail gives first-in first-out order.
void *list_pop(list_t *list) { return list_remove(list, list->head); }

// A none result cannot tell an empty list from a stored none payload.
void *list_first(const list_t *list) { return list->head ? list->head->data : nullptr; }

void *list_last(const list_t *list) { return list->tail ? list->tail->data : nullptr; }

int list_clear(list_t *list) {
    // Walk by node, not by payload: a none payload must not stop the clear.
    while (list->head) list_remove(list, list->head);
    return 0;
}
