#pragma once
// A small doubly linked list with an optional lock, for subscriber lists.
// The list owns each node's data: list_free releases it with free(), so the
// data must come from malloc/calloc.

#include "base/sys_os.h"

struct LINKED_NODE {
    LINKED_NODE* next;
    LINKED_NODE* prev;
    void* data;
};

struct LINKED_LIST {
    LINKED_NODE* head;
    LINKED_NODE* tail;
    SysSem lock; // null for a list without a lock
};

LINKED_LIST* list_create(bool need_lock);
// Frees every node and its data, then the list itself.
void list_free(LINKED_LIST* list);
// False when list or data is null or memory runs out (data then stays the caller's).
bool list_add_tail(LINKED_LIST* list, void* data);
// Unlinks and frees `node` (not its data). Takes no lock: call it between
// list_lookup_start and list_lookup_end. False when `node` is not in the list.
bool list_remove(LINKED_LIST* list, LINKED_NODE* node);

// Iteration: list_lookup_start takes the lock and keeps it until list_lookup_end.
LINKED_NODE* list_lookup_start(LINKED_LIST* list);
LINKED_NODE* list_lookup_next(LINKED_LIST* list, LINKED_NODE* node);
void list_lookup_end(LINKED_LIST* list);
