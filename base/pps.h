#pragma once
// Fixed-unit pools.
//
// A pool is one contiguous block: a free-list context at its start, then
// `count` units back to back, each a PPSN header followed by the caller's
// data. Lists link units by their header's byte offset from the block start
// (0 means "none"), so a block holds no absolute pointers. A used-list
// context can be laid over the same block to keep the units in use in order
// and to iterate over them; it may live anywhere, also embedded by value in
// another record.
//
// Callers only ever see data pointers (the address just after a header).

#include "base/sys_os.h"

#include <cstdint>

// Which list a unit is in.
enum PpsUnitState : uint64_t {
    PPS_UNIT_TAKEN = 0, // in no list
    PPS_UNIT_FREE = 1,  // in the free list
    PPS_UNIT_USED = 2,  // in a used list
};

// Unit header, in front of every unit's data.
struct PPSN {
    uint64_t prev;  // offset of the previous unit's header in its list, 0 for none
    uint64_t next;  // offset of the next unit's header, 0 for none
    uint64_t state; // PpsUnitState
};

struct PPSN_CTX {
    char* base;           // start of the block (the free-list context itself)
    uint32_t head;        // offset of the first unit's header in this list, 0 when empty
    uint32_t tail;        // offset of the last unit's header, 0 when empty
    uint32_t node_count;  // units in this list
    uint32_t low_offset;  // offset of the first unit's data
    uint32_t high_offset; // offset of the last unit's data
    uint32_t unit_size;   // distance between two units (header included)
    SysSem lock;          // null when the creator asked for none
};

// Creates a pool of `count` units of `size` bytes, all in the free list.
// Null when count is 0, the block would not fit 32-bit offsets, or memory
// runs out.
PPSN_CTX* pps_ctx_fl_init(uint32_t count, uint32_t size, bool need_lock);
void pps_ctx_fl_free(PPSN_CTX* fl_ctx);

// Takes the head unit of the free list (state taken); null when empty.
void* pps_fl_pop(PPSN_CTX* fl_ctx);
// Gives a unit back at the head / tail of the free list. A pointer that is
// not a unit of this pool, or a unit already free, is refused (false).
bool pps_fl_push(PPSN_CTX* fl_ctx, void* data);
bool pps_fl_push_tail(PPSN_CTX* fl_ctx, void* data);

// A used list over the same block, empty. Free it with pps_ctx_ul_free.
PPSN_CTX* pps_ctx_ul_init(PPSN_CTX* fl_ctx, bool need_lock);
void pps_ctx_ul_free(PPSN_CTX* ul_ctx);
// Appends a taken unit (state 0) to the used list.
bool pps_ctx_ul_add(PPSN_CTX* ul_ctx, void* data);
// Unlinks a unit of the used list (it becomes taken).
bool pps_ctx_ul_del(PPSN_CTX* ul_ctx, void* data);

// Iteration over a used list. pps_lookup_start takes the list's lock and
// keeps it until pps_lookup_end; do not add to or remove from the same list
// in between through the locking calls.
void* pps_lookup_start(PPSN_CTX* ul_ctx);
void* pps_lookup_next(PPSN_CTX* ul_ctx, void* data);
void pps_lookup_end(PPSN_CTX* ul_ctx);

// Index of the unit holding `data`, -1 for a pointer that is not a unit.
int pps_get_index(PPSN_CTX* ctx, const void* data);
// Data pointer of unit `index`, null when out of range.
void* pps_get_node_by_index(PPSN_CTX* ctx, uint32_t index);
// True when `data` is the data pointer of one of the context's units.
bool pps_safe_node(PPSN_CTX* ctx, const void* data);
