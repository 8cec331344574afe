/*
 * A ring queue of fixed-size records in one allocation, the HQUEUE header followed by the slots. A
 * producer copies a record into the slot at `rear` and then advances `rear`; the single consumer
 * copies out at `front` and then advances `front`. With events, a lock serialises the producers
 * and two semaphores wake a waiting side. With HQ_NO_EVENT there is neither lock nor waiting, so
 * only one thread may put. A ring of N slots holds at most N - 1 records.
 */
#include "base/hqueue.h"

#include "base/log.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Rounds the header size up so that the first slot is aligned for any standard type: with an
// alignment of 16, a 100-byte header would put the slots at 112.
constexpr size_t kDataOffset = (sizeof(HQUEUE) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t)
    * alignof(std::max_align_t);

// Keeps the counters below twice the largest realistic ring so the wrap
// value always exceeds the unit count.
constexpr uint32_t kMaxUnits = 0x7FFFFFFFu;

uint32_t advance(const HQUEUE* q, uint32_t counter)
{
    const uint32_t next = counter + 1;
    return next == hqCounterWrap(q->unit_num) ? 0 : next;
}

// The second branch covers a rear that has wrapped while front has not: with a wrap value of 8,
// front 7 and rear 1 give 8 - 7 + 1 = 2 records.
uint32_t queued(const HQUEUE* q, uint32_t front, uint32_t rear)
{
    return rear >= front ? rear - front : hqCounterWrap(q->unit_num) - front + rear;
}

// Counters run past the ring size, so they are reduced here: counter 5 in a ring of 4 is slot 1.
// The cast makes the byte offset a size_t product instead of a 32-bit one.
char* slot(HQUEUE* q, uint32_t counter)
{
    return reinterpret_cast<char*>(q) + q->data_offset + static_cast<size_t>(counter % q->unit_num) * q->unit_size;
}

bool has_events(const HQUEUE* q) { return (q->flags & HQ_NO_EVENT) == 0; }

void destroy_events(HQUEUE* q)
{
    sys_os_destroy_sig_mutex(q->put_lock);
    sys_os_destroy_sig_mutex(q->not_empty);
    sys_os_destroy_sig_mutex(q->not_full);
}

} // namespace

HQUEUE* hqCreate(uint32_t unit_count, uint32_t unit_size, uint32_t flags)
{
    const uint64_t slots_len = static_cast<uint64_t>(unit_count) * unit_size;
    // A ring of one slot could never take a record, as one slot stays free. The 64-bit product of
    // two 32-bit values cannot overflow, so the size test sees the true length.
    if (unit_count < 2 || unit_count > kMaxUnits || slots_len > SIZE_MAX - kDataOffset) {
        log_print(LL_ERROR, "%s, malloc HQUEUE fail\r\n", "hqCreate");
        return nullptr;
    }
    void* mem = std::calloc(1, kDataOffset + static_cast<size_t>(slots_len));
    if (!mem) {
        log_print(LL_ERROR, "%s, malloc HQUEUE fail\r\n", "hqCreate");
        return nullptr;
    }
    auto* q = new (mem) HQUEUE {};
    q->flags = flags;
    q->unit_num = unit_count;
    q->unit_size = unit_size;
    q->data_offset = static_cast<uint32_t>(kDataOffset);
    if (has_events(q)) {
        q->put_lock = sys_os_create_mutex();
        q->not_empty = sys_os_create_sig();
        q->not_full = sys_os_create_sig();
        // A missing semaphore would turn every wait into a busy loop.
        if (!q->put_lock || !q->not_empty || !q->not_full) {
            log_print(LL_ERROR, "%s, malloc HQUEUE fail\r\n", "hqCreate");
            destroy_events(q);
            q->~HQUEUE();
            std::free(mem);
            return nullptr;
        }
    }
    return q;
}

// No thread may still use the queue or wait on it, since its semaphores and memory go away here.
void hqDelete(HQUEUE* q)
{
    if (!q) {
        return;
    }
    if (has_events(q)) {
        destroy_events(q);
    }
    q->~HQUEUE();
    std::free(q);
}

bool hqBufPut(HQUEUE* q, const void* record)
{
    if (!q || !record) {
        return false;
    }
    const bool events = has_events(q);
    if (events) {
        sys_os_mutex_enter(q->put_lock);
    }
    for (;;) {
        // Only producers move rear, and they hold the put lock.
        const uint32_t rear = q->rear.load(std::memory_order_relaxed);
        // Pairs with the release store in hqBufGet: a slot seen as free has already been copied
        // out.
        const uint32_t front = q->front.load(std::memory_order_acquire);
        // In a ring of 4, three queued records make 3 + 1 equal to 4, which counts as full.
        if (queued(q, front, rear) + 1 != q->unit_num) {
            std::memcpy(slot(q, rear), record, q->unit_size);
            // Stored after the copy, so a consumer that sees the new rear also sees the whole
            // record.
            q->rear.store(advance(q, rear), std::memory_order_release);
            if (events) {
                sys_os_sig_sign(q->not_empty);
                sys_os_mutex_leave(q->put_lock);
            }
            return true;
        }
        // Without events a full ring fails at once, even if HQ_PUT_WAIT is set.
        if (!events) {
            return false;
        }
        if ((q->flags & HQ_PUT_WAIT) == 0) {
            sys_os_mutex_leave(q->put_lock);
            return false;
        }
        // Keeps the put lock while waiting: the other producers queue up
        // behind this one and records stay in arrival order.
        sys_os_sig_wait(q->not_full);
    }
}

bool hqBufTryPut(HQUEUE* q, const void* record)
{
    if (!q || !record) {
        return false;
    }
    const bool events = has_events(q);
    // The lock may be held by a producer waiting in hqBufPut for room, so it is only tried. False
    // can therefore mean a busy lock as well as a full ring.
    if (events && sem_trywait(q->put_lock) != 0) {
        return false;
    }
    const uint32_t rear = q->rear.load(std::memory_order_relaxed);
    const uint32_t front = q->front.load(std::memory_order_acquire);
    const bool room = queued(q, front, rear) + 1 != q->unit_num;
    if (room) {
        std::memcpy(slot(q, rear), record, q->unit_size);
        q->rear.store(advance(q, rear), std::memory_order_release);
    }
    if (events) {
        if (room) {
            sys_os_sig_sign(q->not_empty);
        }
        sys_os_mutex_leave(q->put_lock);
    }
    return room;
}

bool hqBufGet(HQUEUE* q, void* record)
{
    if (!q || !record) {
        return false;
    }
    for (;;) {
        // Only the single consumer moves front.
        const uint32_t front = q->front.load(std::memory_order_relaxed);
        const uint32_t rear = q->rear.load(std::memory_order_acquire);
        if (front != rear) {
            std::memcpy(record, slot(q, front), q->unit_size);
            // Releases the slot to producers, so it must follow the copy; otherwise the record
            // could be overwritten while being read.
            q->front.store(advance(q, front), std::memory_order_release);
            if (has_events(q)) {
                sys_os_sig_sign(q->not_full);
            }
            return true;
        }
        if (!has_events(q) || (q->flags & HQ_GET_WAIT) == 0) {
            return false;
        }
        // The counters are checked again after each wake-up: every put signals, even when its
        // record is taken without waiting, so a wait can return on an empty ring.
        sys_os_sig_wait(q->not_empty);
    }
}

bool hqBufIsEmpty(HQUEUE* q)
{
    if (!q) {
        return true;
    }
    return q->front.load(std::memory_order_acquire) == q->rear.load(std::memory_order_acquire);
}

// A snapshot: other threads may change the count before the caller uses it.
uint32_t hqBufCount(HQUEUE* q)
{
    if (!q) {
        return 0;
    }
    return queued(q, q->front.load(std::memory_order_acquire), q->rear.load(std::memory_order_acquire));
}
