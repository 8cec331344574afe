#pragma once
// A bounded ring of fixed-size records, copied in and out by value.
//
// Any number of producers may put (they are serialised by the put lock); each
// queue has exactly one consumer thread, which takes no lock. The queue holds
// at most unit count - 1 records.
//
// front and rear count the records taken and stored; they wrap at
// hqCounterWrap(unit count), a multiple of the unit count, so that
// "counter mod unit count" names the right slot across the wrap.

#include "base/sys_os.h"

#include <atomic>
#include <cstdint>

enum HqFlags : uint32_t {
    HQ_PUT_WAIT = 1, // a put waits while the queue is full
    HQ_GET_WAIT = 2, // a get waits while the queue is empty
    HQ_NO_EVENT = 4, // no semaphores at all: never waits, no locking
};

struct HQUEUE {
    uint32_t flags;
    uint32_t unit_num;
    uint32_t unit_size;
    // rear is published with release after the record is copied in, front
    // after it is copied out, so each side sees the other's slot contents.
    std::atomic<uint32_t> front; // records taken so far (mod hqCounterWrap)
    std::atomic<uint32_t> rear;  // records stored so far (mod hqCounterWrap)
    uint32_t data_offset;        // from the header's start to the first slot
    SysSem put_lock;             // serialises producers
    SysSem not_empty;            // posted by every put
    SysSem not_full;             // posted by every get
};

// Null (after logging) when unit_count is below 2 (a ring that could hold
// no record), the slots do not fit in memory, or a semaphore is missing.
HQUEUE* hqCreate(uint32_t unit_count, uint32_t unit_size, uint32_t flags);
void hqDelete(HQUEUE* q);
// Copies unit_size bytes from `record` into the queue.
bool hqBufPut(HQUEUE* q, const void* record);
// Like hqBufPut, but never waits: false when the queue is full or another
// producer holds the put lock (for stop markers, which must never block).
bool hqBufTryPut(HQUEUE* q, const void* record);
// Copies the oldest record into `record`.
bool hqBufGet(HQUEUE* q, void* record);
bool hqBufIsEmpty(HQUEUE* q);
// Records queued right now (0 for a null queue); a snapshot for pacing
// decisions, not a promise about the next put or get.
uint32_t hqBufCount(HQUEUE* q);

// The value at which front and rear wrap back to 0: the largest multiple of
// unit_count that fits in 32 bits.
constexpr uint32_t hqCounterWrap(uint32_t unit_count)
{
    return unit_count ? UINT32_MAX / unit_count * unit_count : 0;
}
