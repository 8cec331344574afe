/*
 * Keeps caller-supplied blocks in a doubly linked list that grows at the tail and is walked from
 * the head. list_add_tail takes the lock for itself, while a walk holds it from list_lookup_start
 * to list_lookup_end, and list_remove relies on that hold. A list without a lock goes through the
 * same lock calls with a null handle.
 */
#include "base/linked_list.h"

#include <cstdlib>

LINKED_LIST* list_create(bool need_lock)
{
    auto* list = static_cast<LINKED_LIST*>(std::calloc(1, sizeof(LINKED_LIST)));
    if (!list) {
        return nullptr;
    }
    if (need_lock) {
        list->lock = sys_os_create_mutex();
    }
    return list;
}

void list_free(LINKED_LIST* list)
{
    if (!list) {
        return;
    }
    {
        SysSemGuard guard(list->lock);
        LINKED_NODE* node = list->head;
        while (node) {
            // Read the link before the node that holds it is freed.
            LINKED_NODE* next = node->next;
            std::free(node->data);
            std::free(node);
            node = next;
        }
        list->head = nullptr;
        list->tail = nullptr;
    }
    // The guard's scope has ended by now, so the lock is released before it is destroyed.
    sys_os_destroy_sig_mutex(list->lock);
    std::free(list);
}

bool list_add_tail(LINKED_LIST* list, void* data)
{
    if (!list || !data) {
        return false;
    }
    auto* node = static_cast<LINKED_NODE*>(std::calloc(1, sizeof(LINKED_NODE)));
    if (!node) {
        return false;
    }
    node->data = data;
    SysSemGuard guard(list->lock);
    node->prev = list->tail;
    if (list->tail) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
    return true;
}

bool list_remove(LINKED_LIST* list, LINKED_NODE* node)
{
    if (!list || !node) {
        return false;
    }
    // Unlinking a foreign node would corrupt head and tail; subscriber lists
    // are short, so the membership walk costs nothing that matters.
    LINKED_NODE* p = list->head;
    while (p && p != node) {
        p = p->next;
    }
    if (!p) {
        return false;
    }
    if (node->prev) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    std::free(node);
    return true;
}

LINKED_NODE* list_lookup_start(LINKED_LIST* list)
{
    if (!list) {
        return nullptr;
    }
    // Taken even when the list is empty, so a null result still needs list_lookup_end.
    sys_os_mutex_enter(list->lock);
    return list->head;
}

// Reads through the node, so a walk that removes nodes must fetch the next one before calling
// list_remove.
LINKED_NODE* list_lookup_next(LINKED_LIST* /*list*/, LINKED_NODE* node) { return node ? node->next : nullptr; }

void list_lookup_end(LINKED_LIST* list)
{
    if (list) {
        sys_os_mutex_leave(list->lock);
    }
}
