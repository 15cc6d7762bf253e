// Doubly linked list, used as a bounded first-in first-out queue: push at the
// tail, pop at the head. A list made with a non-zero max refuses pushes while
// full. The list owns its nodes and its record (list_free), never the payloads.
#pragma once
#include <cstdint>

struct list_node_t {
    void *data;
    list_node_t *prev;
    list_node_t *next;
};

struct list_t {
    list_node_t *tail;
    list_node_t *head;
    uint32_t count;
    uint32_t max;  // 0 = unlimited
    uint8_t full;  // max != 0 && count == max
};

list_t *list_init(uint32_t max);
void list_free(list_t *list);
void list_full(list_t *list);

// Each push returns the new node, or none when the list is full.
list_node_t *list_push_after(list_t *list, list_node_t *node, void *data);   // node none = the tail
list_node_t *list_push_before(list_t *list, list_node_t *node, void *data);  // node none = the head
list_node_t *list_push(list_t *list, void *data);

// Unlinks and frees the node; returns its payload (none for a none node or an empty list).
void *list_remove(list_t *list, list_node_t *node);
void *list_pop(list_t *list);
void *list_first(const list_t *list);
void *list_last(const list_t *list);
int list_clear(list_t *list);
