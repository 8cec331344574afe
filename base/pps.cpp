/*
 * Carves one allocated block into equal units and tracks them in linked lists whose links are
 * 32-bit offsets from the block's start. A unit is popped from the free list, may then be linked
 * into a used list over the same block, and must leave that list before it is pushed back. The
 * state in its header enforces this cycle from free to taken to used and back. Callers see only
 * data pointers; these are checked against the unit range and turned into header offsets before a
 * header is touched.
 */
#include "base/pps.h"

#include "base/log.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

constexpr uint64_t kHeaderSize = sizeof(PPSN);
// Unit data is handed out for arbitrary records, so every data pointer gets
// the alignment malloc would give it.
constexpr uint64_t kDataAlign = alignof(std::max_align_t);

// Rounds v up to a multiple of a: 2072 with an alignment of 16 gives 2080.
constexpr uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Offset of the first unit's header: right after the context, placed so that
// the data behind the header is aligned.
constexpr uint64_t kFirstHeader = round_up(sizeof(PPSN_CTX) + kHeaderSize, kDataAlign) - kHeaderSize;

static_assert(sizeof(PPSN) == 24, "unit header is three 64-bit fields");
// With the context in front, no unit header can have offset 0, so 0 is free to mean "no unit" in
// head, tail, next and prev.
static_assert(kFirstHeader >= sizeof(PPSN_CTX));

PPSN* header_at(const PPSN_CTX* ctx, uint64_t offset) { return reinterpret_cast<PPSN*>(ctx->base + offset); }

void* data_of(const PPSN_CTX* ctx, uint64_t header_offset)
{
    return ctx->base + header_offset + kHeaderSize;
}

// Outside also covers a null context, null data and a context that was never set up.
enum class UnitCheck { Ok, Outside, OffBoundary };

// Classifies `data` against the context's unit range; on success stores the
// offset of the unit's header.
UnitCheck classify(const PPSN_CTX* ctx, const void* data, uint32_t* header_offset)
{
    if (!ctx || !ctx->base || !data || ctx->unit_size == 0) {
        return UnitCheck::Outside;
    }
    const auto p = reinterpret_cast<uintptr_t>(data);
    const auto b = reinterpret_cast<uintptr_t>(ctx->base);
    // Both offsets point at unit data, not headers, and high_offset is the start of the last
    // unit's data, so it is itself a valid position.
    if (p < b + ctx->low_offset || p > b + ctx->high_offset) {
        return UnitCheck::Outside;
    }
    // Only the exact start of a unit's data passes. With units of 2080 bytes, 4160 past the first
    // is the third unit, while 4170 leaves a remainder of 10 and is off the boundary.
    const uint64_t from_low = p - b - ctx->low_offset;
    if (from_low % ctx->unit_size != 0) {
        return UnitCheck::OffBoundary;
    }
    if (header_offset) {
        *header_offset = static_cast<uint32_t>(p - b - kHeaderSize);
    }
    return UnitCheck::Ok;
}

void warn_off_boundary(const PPSN_CTX* ctx, const void* data, const char* name)
{
    const auto p = reinterpret_cast<uintptr_t>(data);
    // Callers come here only after the range check, so the distance cannot be negative. The "like
    // entry" in the message is the index of the unit the pointer falls into.
    const uint64_t from_low = p - reinterpret_cast<uintptr_t>(ctx->base) - ctx->low_offset;
    log_print(LL_WARN,
        "%s, unit ptr error,pps_ctx[0x%08x],ptr[0x%08x],low_offset[0x%08x],offset[0x%08x],like entry[%u]\r\n", name,
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(ctx)), static_cast<unsigned>(p), ctx->low_offset,
        static_cast<unsigned>(from_low % ctx->unit_size), static_cast<unsigned>(from_low / ctx->unit_size));
}

// Validates a unit pointer, logging the way the pool's operations do: an
// out-of-range pointer gets the short warning with `outside_name` (or none
// when null), an off-boundary one the long warning with `boundary_name`.
bool checked_unit(const PPSN_CTX* ctx, const void* data, const char* outside_name, const char* boundary_name,
    uint32_t* header_offset)
{
    switch (classify(ctx, data, header_offset)) {
    case UnitCheck::Ok:
        return true;
    case UnitCheck::Outside:
        if (outside_name) {
            log_print(LL_WARN, "%s, unit ptr error!!!\r\n", outside_name);
        }
        return false;
    case UnitCheck::OffBoundary:
        warn_off_boundary(ctx, data, boundary_name);
        return false;
    }
    return false;
}

uint32_t unit_index(const PPSN_CTX* ctx, uint32_t header_offset)
{
    // low_offset refers to data, so the header size is added first. With low_offset 80 and units
    // of 2080 bytes, header offset 4216 gives (4216 + 24 - 80) / 2080 = 2.
    return (header_offset + static_cast<uint32_t>(kHeaderSize) - ctx->low_offset) / ctx->unit_size;
}

uint32_t unit_count(const PPSN_CTX* ctx)
{
    if (!ctx->base || ctx->unit_size == 0) {
        return 0;
    }
    // high_offset is where the last unit starts, hence the extra one: from 80 to 6320 in steps of
    // 2080 there are 3 steps and 4 units.
    return (ctx->high_offset - ctx->low_offset) / ctx->unit_size + 1;
}

// Overwrites the unit's links, so the unit must not be in a list at this point. Takes no lock; the
// caller holds it or is still the context's only user.
void link_tail(PPSN_CTX* ctx, uint32_t offset, PpsUnitState state)
{
    PPSN* u = header_at(ctx, offset);
    u->prev = ctx->tail;
    u->next = 0;
    u->state = state;
    if (ctx->tail) {
        header_at(ctx, ctx->tail)->next = offset;
    } else {
        ctx->head = offset;
    }
    ctx->tail = offset;
    ++ctx->node_count;
}

void link_head(PPSN_CTX* ctx, uint32_t offset, PpsUnitState state)
{
    PPSN* u = header_at(ctx, offset);
    u->prev = 0;
    u->next = ctx->head;
    u->state = state;
    if (ctx->head) {
        header_at(ctx, ctx->head)->prev = offset;
    } else {
        ctx->tail = offset;
    }
    ctx->head = offset;
    ++ctx->node_count;
}

// Expects a unit that is linked into this very context, with the lock held. A missing neighbour
// means the unit was at that end, so head or tail moves instead. The unit leaves as taken, the
// state from which it can be pushed back or added to a used list.
void unlink_unit(PPSN_CTX* ctx, uint32_t offset)
{
    PPSN* u = header_at(ctx, offset);
    if (u->prev) {
        header_at(ctx, u->prev)->next = u->next;
    } else {
        ctx->head = static_cast<uint32_t>(u->next);
    }
    if (u->next) {
        header_at(ctx, u->next)->prev = u->prev;
    } else {
        ctx->tail = static_cast<uint32_t>(u->prev);
    }
    u->prev = 0;
    u->next = 0;
    u->state = PPS_UNIT_TAKEN;
    --ctx->node_count;
}

bool push_free(PPSN_CTX* ctx, void* data, bool at_tail, const char* name)
{
    if (!ctx || !data) {
        return false;
    }
    uint32_t offset = 0;
    if (!checked_unit(ctx, data, name, "pps_safe_node", &offset)) {
        return false;
    }
    // The range check above reads only the context's fixed layout; the unit's state and links need
    // the lock.
    SysSemGuard guard(ctx->lock);
    PPSN* u = header_at(ctx, offset);
    // Linking a free unit a second time would overwrite its links and break the chain.
    if (u->state == PPS_UNIT_FREE) {
        log_print(LL_WARN, "%s, unit node %d already in freelist !!!\r\n", name,
            static_cast<int>(unit_index(ctx, offset)));
        return false;
    }
    // A unit still linked into a used list would end up in two lists at
    // once and corrupt both; it has to leave the used list first.
    if (u->state == PPS_UNIT_USED) {
        log_print(LL_WARN, "%s, unit node %d still in used list !!!\r\n", name,
            static_cast<int>(unit_index(ctx, offset)));
        return false;
    }
    if (at_tail) {
        link_tail(ctx, offset, PPS_UNIT_FREE);
    } else {
        link_head(ctx, offset, PPS_UNIT_FREE);
    }
    return true;
}

} // namespace

PPSN_CTX* pps_ctx_fl_init(uint32_t count, uint32_t size, bool need_lock)
{
    // Room for the header is added and the sum rounded up, so the data of every following unit
    // stays aligned: a size of 2048 needs 2072 bytes and takes 2080.
    const uint64_t unit_size = round_up(static_cast<uint64_t>(size) + kHeaderSize, kDataAlign);
    const uint64_t units_len = unit_size * count; // both below 2^33: no overflow
    const uint64_t block_len = kFirstHeader + units_len;
    // Offsets are 32-bit, so the whole block must be addressable with them;
    // an empty pool would have no valid unit range at all.
    if (count == 0 || block_len > UINT32_MAX) {
        log_print(LL_ERROR, "%s, memory malloc failed,len = %d\r\n", "pps_ctx_fl_init",
            static_cast<int>(units_len > INT_MAX ? INT_MAX : units_len));
        return nullptr;
    }
    void* block = std::calloc(1, block_len);
    if (!block) {
        log_print(LL_ERROR, "%s, memory malloc failed,len = %d\r\n", "pps_ctx_fl_init", static_cast<int>(units_len));
        return nullptr;
    }
    // The context sits at the start of its own block, so base and the context have the same
    // address and one free() releases both.
    auto* ctx = new (block) PPSN_CTX {};
    ctx->base = static_cast<char*>(block);
    ctx->low_offset = static_cast<uint32_t>(kFirstHeader + kHeaderSize);
    ctx->high_offset = static_cast<uint32_t>(ctx->low_offset + unit_size * (count - 1));
    ctx->unit_size = static_cast<uint32_t>(unit_size);
    // Linked in ascending order, so a fresh pool hands out unit 0 first, then unit 1.
    for (uint32_t i = 0; i < count; ++i) {
        link_tail(ctx, static_cast<uint32_t>(kFirstHeader + unit_size * i), PPS_UNIT_FREE);
    }
    if (need_lock) {
        ctx->lock = sys_os_create_mutex();
    }
    return ctx;
}

void pps_ctx_fl_free(PPSN_CTX* fl_ctx)
{
    if (!fl_ctx) {
        return;
    }
    sys_os_destroy_sig_mutex(fl_ctx->lock);
    fl_ctx->lock = nullptr;
    // This releases the context and all units together, so the lock has to be destroyed first.
    // Used lists over this block and data pointers into it must not be used afterwards.
    std::free(fl_ctx->base);
}

void* pps_fl_pop(PPSN_CTX* fl_ctx)
{
    if (!fl_ctx) {
        return nullptr;
    }
    SysSemGuard guard(fl_ctx->lock);
    if (fl_ctx->head == 0) {
        return nullptr;
    }
    const uint32_t offset = fl_ctx->head;
    unlink_unit(fl_ctx, offset);
    // The data is not cleared: a reused unit still holds what its last user left there.
    return data_of(fl_ctx, offset);
}

// Pushing at the head makes this unit the next one popped, while pps_fl_push_tail puts it behind
// all other free units.
bool pps_fl_push(PPSN_CTX* fl_ctx, void* data) { return push_free(fl_ctx, data, false, "pps_fl_push"); }

bool pps_fl_push_tail(PPSN_CTX* fl_ctx, void* data) { return push_free(fl_ctx, data, true, "pps_fl_push_tail"); }

// The used list copies the pool's layout but has its own head, tail, count and lock. It owns no
// unit memory, so the pool must outlive it.
PPSN_CTX* pps_ctx_ul_init(PPSN_CTX* fl_ctx, bool need_lock)
{
    if (!fl_ctx) {
        return nullptr;
    }
    auto* ul = static_cast<PPSN_CTX*>(std::calloc(1, sizeof(PPSN_CTX)));
    if (!ul) {
        log_print(LL_ERROR, "%s, memory malloc failed,len = %d\r\n", "pps_ctx_ul_init",
            static_cast<int>(sizeof(PPSN_CTX)));
        return nullptr;
    }
    new (ul) PPSN_CTX {};
    ul->base = fl_ctx->base;
    ul->low_offset = fl_ctx->low_offset;
    ul->high_offset = fl_ctx->high_offset;
    ul->unit_size = fl_ctx->unit_size;
    if (need_lock) {
        ul->lock = sys_os_create_mutex();
    }
    return ul;
}

void pps_ctx_ul_free(PPSN_CTX* ul_ctx)
{
    if (!ul_ctx) {
        return;
    }
    sys_os_destroy_sig_mutex(ul_ctx->lock);
    // Frees the list's context only. Units still linked would keep the used state, which push_free
    // refuses, so empty the list before this call.
    std::free(ul_ctx);
}

bool pps_ctx_ul_add(PPSN_CTX* ul_ctx, void* data)
{
    uint32_t offset = 0;
    if (!checked_unit(ul_ctx, data, nullptr, "pps_safe_node", &offset)) {
        return false;
    }
    SysSemGuard guard(ul_ctx->lock);
    // Accepts only a popped unit that is in no list; a free or already used one is refused without
    // a message.
    if (header_at(ul_ctx, offset)->state != PPS_UNIT_TAKEN) {
        return false;
    }
    link_tail(ul_ctx, offset, PPS_UNIT_USED);
    return true;
}

bool pps_ctx_ul_del(PPSN_CTX* ul_ctx, void* data)
{
    uint32_t offset = 0;
    if (!checked_unit(ul_ctx, data, nullptr, "pps_safe_node", &offset)) {
        return false;
    }
    SysSemGuard guard(ul_ctx->lock);
    if (ul_ctx->head == 0) {
        log_print(LL_WARN, "%s, used list is empty!!!\r\n", "pps_used_node");
        return false;
    }
    // The state tells that a unit is in a used list but not in which, so the caller must pass a
    // unit of this list.
    if (header_at(ul_ctx, offset)->state != PPS_UNIT_USED) {
        return false;
    }
    unlink_unit(ul_ctx, offset);
    return true;
}

void* pps_lookup_start(PPSN_CTX* ul_ctx)
{
    if (!ul_ctx) {
        return nullptr;
    }
    // The lock stays held on return, even when the list is empty and the result is null, so
    // pps_lookup_end must follow.
    sys_os_mutex_enter(ul_ctx->lock);
    return ul_ctx->head ? data_of(ul_ctx, ul_ctx->head) : nullptr;
}

void* pps_lookup_next(PPSN_CTX* ul_ctx, void* data)
{
    if (!ul_ctx || !data) {
        return nullptr;
    }
    uint32_t offset = 0;
    if (!checked_unit(ul_ctx, data, "pps_lookup_next", "pps_lookup_next", &offset)) {
        return nullptr;
    }
    // Takes no lock and relies on the one from pps_lookup_start. Removing a unit clears its links,
    // so fetch the next unit before deleting the current one, or the walk ends early.
    const PPSN* u = header_at(ul_ctx, offset);
    return u->next ? data_of(ul_ctx, u->next) : nullptr;
}

void pps_lookup_end(PPSN_CTX* ul_ctx)
{
    if (!ul_ctx) {
        log_print(LL_WARN, "%s, pps_ctx == NULL!!!\r\n", "pps_post_mutex");
        return;
    }
    sys_os_mutex_leave(ul_ctx->lock);
}

int pps_get_index(PPSN_CTX* ctx, const void* data)
{
    uint32_t offset = 0;
    if (!checked_unit(ctx, data, "pps_get_index", "pps_get_index", &offset)) {
        return -1;
    }
    return static_cast<int>(unit_index(ctx, offset));
}

void* pps_get_node_by_index(PPSN_CTX* ctx, uint32_t index)
{
    if (!ctx) {
        return nullptr;
    }
    if (index >= unit_count(ctx)) {
        // All ones is the "no index" value some callers pass on purpose.
        if (index != 0xFFFFFFFFu) {
            log_print(LL_WARN, "%s, index [%u]error!!!\r\n", "pps_get_node_by_index", index);
        }
        return nullptr;
    }
    // Computes the address from the index alone and ignores the unit's state, so the result may be
    // a free unit.
    return ctx->base + ctx->low_offset + static_cast<uint64_t>(index) * ctx->unit_size;
}

// Checks the position only, not whether the unit is free, taken or used. A pointer outside the
// range fails silently, one between unit starts with a warning.
bool pps_safe_node(PPSN_CTX* ctx, const void* data)
{
    return checked_unit(ctx, data, nullptr, "pps_safe_node", nullptr);
}
