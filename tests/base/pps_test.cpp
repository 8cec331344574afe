// Unit pools (free and used lists) and the net_buf / hdrv_buf buffer pools.

#include "support/log_capture.h"
#include "base/log.h"
#include "base/net_buf.h"
#include "base/pps.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using vxtest::LogCapture;

// Pairs pps_ctx_fl_init with pps_ctx_fl_free, so a fatal ASSERT that leaves a test early still
// releases the pool. unique_ptr skips the deleter when init returned null.
struct PoolDeleter {
    void operator()(PPSN_CTX* p) const { pps_ctx_fl_free(p); }
};
using Pool = std::unique_ptr<PPSN_CTX, PoolDeleter>;

// A used list is built on top of a pool, so each test declares it after its Pool. Reverse
// destruction order then runs pps_ctx_ul_free while the pool still exists.
struct UsedDeleter {
    void operator()(PPSN_CTX* p) const { pps_ctx_ul_free(p); }
};
using UsedList = std::unique_ptr<PPSN_CTX, UsedDeleter>;

// Drains the pool by popping until null, so the units are out of the free list afterwards and must
// be pushed back to be reused. The bound of 1000, far above the 16 units of the largest pool here,
// ends the loop if a damaged list never runs out.
std::vector<void*> pop_all(PPSN_CTX* pool)
{
    std::vector<void*> out;
    for (int i = 0; i < 1000; ++i) {
        void* p = pps_fl_pop(pool);
        if (!p) {
            break;
        }
        out.push_back(p);
    }
    return out;
}

// Collects the units of a used list in list order without removing them. An iteration keeps the
// list locked from pps_lookup_start on, so pps_lookup_end must follow, even when start returned
// null for an empty list.
std::vector<void*> walk(PPSN_CTX* used)
{
    std::vector<void*> out;
    // The size limit stops the walk on a list whose links form a cycle. The resulting vector then
    // fails the caller's comparison instead of hanging the test.
    for (void* p = pps_lookup_start(used); p && out.size() < 1000; p = pps_lookup_next(used, p)) {
        out.push_back(p);
    }
    pps_lookup_end(used);
    return out;
}

} // namespace

TEST(PpsFreeList, TwoUnitPoolPopsTwiceThenRecyclesThePushedUnit)
{
    Pool pool(pps_ctx_fl_init(2, 100, true));
    ASSERT_TRUE(pool);
    void* a = pps_fl_pop(pool.get());
    void* b = pps_fl_pop(pool.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // Both units are out, so a third pop must report exhaustion with null; the pool does not grow.
    EXPECT_EQ(pps_fl_pop(pool.get()), nullptr);
    // Every byte of both units is usable and the units do not overlap.
    std::memset(a, 0xAA, 100);
    std::memset(b, 0x55, 100);
    // b was filled second, so if its block reached into the end of a, this byte would read 0x55
    // instead of 0xAA.
    EXPECT_EQ(static_cast<unsigned char*>(a)[99], 0xAA);

    EXPECT_TRUE(pps_fl_push(pool.get(), b));
    EXPECT_EQ(pps_fl_pop(pool.get()), b);
    EXPECT_EQ(pps_fl_pop(pool.get()), nullptr);
}

TEST(PpsFreeList, UnitsComeOutInIndexOrderAndAreAligned)
{
    // Sizes 1 and 7 are not multiples of the strictest alignment, so the alignment check below
    // holds only if the spacing between units is rounded up.
    for (uint32_t size : { 1u, 7u, 40u, 2048u }) {
        SCOPED_TRACE(size);
        Pool pool(pps_ctx_fl_init(5, size, false));
        ASSERT_TRUE(pool);
        const auto units = pop_all(pool.get());
        ASSERT_EQ(units.size(), 5u);
        for (uint32_t i = 0; i < units.size(); ++i) {
            // Index and pointer lookups must be inverses of each other: the i-th unit popped from
            // a fresh pool has index i, and index i leads back to the same pointer.
            EXPECT_EQ(pps_get_index(pool.get(), units[i]), static_cast<int>(i));
            EXPECT_EQ(pps_get_node_by_index(pool.get(), i), units[i]);
            EXPECT_TRUE(pps_safe_node(pool.get(), units[i]));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(units[i]) % alignof(std::max_align_t), 0u);
            if (i > 0) {
                // The distance may exceed size plus header because of padding, but never fall
                // below it, or one unit's data would run into the next unit's header.
                EXPECT_GE(static_cast<char*>(units[i]) - static_cast<char*>(units[i - 1]),
                    static_cast<std::ptrdiff_t>(size + sizeof(PPSN)));
            }
        }
    }
}

TEST(PpsFreeList, PushHeadAndTailDecideTheNextPops)
{
    Pool pool(pps_ctx_fl_init(3, 16, true));
    const auto u = pop_all(pool.get());
    ASSERT_EQ(u.size(), 3u);
    // Traced from an empty list: the two tail pushes give u0, u1, then the head push puts u2 in
    // front, so the pops return u2, u0, u1.
    EXPECT_TRUE(pps_fl_push_tail(pool.get(), u[0]));
    EXPECT_TRUE(pps_fl_push_tail(pool.get(), u[1]));
    EXPECT_TRUE(pps_fl_push(pool.get(), u[2]));
    EXPECT_EQ(pool->node_count, 3u);
    EXPECT_EQ(pop_all(pool.get()), (std::vector<void*> { u[2], u[0], u[1] }));
}

TEST(PpsFreeList, DoublePushIsRefusedAndChangesNothing)
{
    LogCapture log;
    Pool pool(pps_ctx_fl_init(3, 16, true));
    void* a = pps_fl_pop(pool.get());
    void* b = pps_fl_pop(pool.get());
    ASSERT_TRUE(pps_fl_push(pool.get(), a));
    EXPECT_FALSE(pps_fl_push(pool.get(), a));
    // The message names node 0 because a was the first unit popped from a fresh pool, and units
    // come out in index order.
    EXPECT_TRUE(log.has("[WARN] pps_fl_push, unit node 0 already in freelist !!!\r\n"));
    EXPECT_FALSE(pps_fl_push_tail(pool.get(), a));
    EXPECT_TRUE(log.has("pps_fl_push_tail, unit node 0 already in freelist !!!"));
    // Of three units, b is still held, while a and the never-popped third one are free. A second
    // accepted push of a would have raised the count to 3.
    EXPECT_EQ(pool->node_count, 2u);
    // The list is intact: exactly the two free units come out, once each.
    const auto rest = pop_all(pool.get());
    // The size is taken from the vector, not from a set, so a unit linked twice would show up here
    // as an extra element.
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_EQ(std::set<void*>(rest.begin(), rest.end()).count(a), 1u);
    EXPECT_EQ(std::set<void*>(rest.begin(), rest.end()).count(b), 0u);
}

TEST(PpsFreeList, ForeignAndMisplacedPointersAreRefused)
{
    LogCapture log;
    Pool pool(pps_ctx_fl_init(2, 64, true));
    // Taking both units leaves the free list empty, so any bad pointer accepted below would show
    // as a node_count above 0 at the end.
    char* a = static_cast<char*>(pps_fl_pop(pool.get()));
    char* b = static_cast<char*>(pps_fl_pop(pool.get()));
    ASSERT_TRUE(a && b);
    int on_stack = 0;
    std::unique_ptr<char[]> heap(new char[64]);

    // One bad pointer per row, with a piece of the log text that refusing it must produce.
    struct Case {
        const char* name;
        void* ptr;
        const char* message;
    };
    // Being inside the pool's memory is not enough; a pointer must hit the start of a unit's data.
    // a + 1, for example, is logged as offset 1, closest to entry 0.
    const Case cases[] = {
        { "8 bytes into a unit", a + 8, "pps_safe_node, unit ptr error,pps_ctx[0x" },
        { "1 byte into the first unit", a + 1, "offset[0x00000001],like entry[0]" },
        { "inside the last unit's data", b + 1, "pps_fl_push, unit ptr error!!!" },
        { "the unit header", a - 8, "pps_fl_push, unit ptr error!!!" },
        { "the pool context", pool.get(), "pps_fl_push, unit ptr error!!!" },
        { "past the last unit", b + pool->unit_size, "pps_fl_push, unit ptr error!!!" },
        { "a stack object", &on_stack, "pps_fl_push, unit ptr error!!!" },
        { "a heap block", heap.get(), "pps_fl_push, unit ptr error!!!" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each entry point must refuse the pointer by itself. pps_get_index answers -1, which
        // cannot be mistaken for a unit because valid indexes start at 0.
        EXPECT_FALSE(pps_fl_push(pool.get(), c.ptr));
        EXPECT_FALSE(pps_safe_node(pool.get(), c.ptr));
        EXPECT_EQ(pps_get_index(pool.get(), c.ptr), -1);
        EXPECT_TRUE(log.has(c.message)) << log.text();
    }
    // A null unit and a null pool are both refused, the second even though the unit pointer itself
    // is valid.
    EXPECT_FALSE(pps_fl_push(pool.get(), nullptr));
    EXPECT_FALSE(pps_fl_push(nullptr, a));
    EXPECT_EQ(pool->node_count, 0u);
    EXPECT_EQ(pps_fl_pop(pool.get()), nullptr);
    EXPECT_TRUE(log.has("pps_get_index, unit ptr error!!!"));
    EXPECT_TRUE(log.has("pps_get_index, unit ptr error,pps_ctx[0x"));
}

TEST(PpsFreeList, CreationRefusesEmptyAndOversizedPools)
{
    LogCapture log;
    EXPECT_EQ(pps_ctx_fl_init(0, 16, false), nullptr);
    // count × (size + header) beyond 32-bit offsets must not wrap into a
    // small block.
    EXPECT_EQ(pps_ctx_fl_init(0x10000000u, 0x100u, true), nullptr);
    // Here the size plus the header already passes 32 bits for a single unit, before it is
    // multiplied by the count.
    EXPECT_EQ(pps_ctx_fl_init(2, 0xFFFFFFFFu, false), nullptr);
    EXPECT_TRUE(log.has("[ERROR] pps_ctx_fl_init, memory malloc failed,len = ")) << log.text();
    // A size of 0 still gives distinct units.
    Pool pool(pps_ctx_fl_init(2, 0, false));
    ASSERT_TRUE(pool);
    EXPECT_NE(pps_fl_pop(pool.get()), pps_fl_pop(pool.get()));
}

TEST(PpsFreeList, IndexLookupOutOfRange)
{
    LogCapture log;
    Pool pool(pps_ctx_fl_init(2, 16, false));
    // With two units the valid indexes are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(pps_get_node_by_index(pool.get(), 2), nullptr);
    EXPECT_TRUE(log.has("[WARN] pps_get_node_by_index, index [2]error!!!\r\n"));
    // 0xFFFFFFFF is also refused, but silently: comparing the whole log before and after shows
    // that no line was added for it.
    const std::string before = log.text();
    EXPECT_EQ(pps_get_node_by_index(pool.get(), 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(log.text(), before);
    EXPECT_EQ(pps_get_node_by_index(nullptr, 0), nullptr);
}

TEST(PpsFreeList, ConcurrentPopPushKeepsEveryUnitOnce)
{
    // Four threads hold at most one unit each, so 16 units leave plenty free and nearly every
    // round does real work; a null pop is simply skipped.
    constexpr uint32_t kUnits = 16;
    Pool pool(pps_ctx_fl_init(kUnits, 32, true));
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads are running.
        // The other captures may be references, since all threads are joined before those locals
        // go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                auto* p = static_cast<int*>(pps_fl_pop(pool.get()));
                if (!p) {
                    continue;
                }
                *p = t; // a unit handed to two threads at once would show here
                // Yielding between the write and the check gives another thread the chance to
                // overwrite the value if it was handed the same unit.
                std::this_thread::yield();
                if (*p != t) {
                    ++failures;
                }
                // Odd rounds push to the head and even rounds to the tail, so both push paths
                // compete with each other and with the pops.
                if (!(i % 2 ? pps_fl_push(pool.get(), p) : pps_fl_push_tail(pool.get(), p))) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Read only after the joins, when no thread changes the pool. The count shows that every unit
    // came back, and the set below shows that they are 16 different ones.
    EXPECT_EQ(pool->node_count, kUnits);
    const auto units = pop_all(pool.get());
    EXPECT_EQ(std::set<void*>(units.begin(), units.end()).size(), kUnits);
}

TEST(PpsUsedList, AddDelAndIterateInOrder)
{
    LogCapture log;
    Pool pool(pps_ctx_fl_init(4, 24, true));
    UsedList used(pps_ctx_ul_init(pool.get(), true));
    ASSERT_TRUE(used);
    // Only units that have left the free list can join the used list, so all four are popped
    // first.
    const auto u = pop_all(pool.get());
    ASSERT_EQ(u.size(), 4u);

    EXPECT_EQ(walk(used.get()), std::vector<void*> {});
    // The order 2, 0, 3 differs from index order, so the walk proves that new units are appended
    // at the end and not sorted by position.
    for (void* p : { u[2], u[0], u[3] }) {
        EXPECT_TRUE(pps_ctx_ul_add(used.get(), p));
    }
    EXPECT_EQ(walk(used.get()), (std::vector<void*> { u[2], u[0], u[3] }));
    EXPECT_EQ(used->node_count, 3u);

    // Adding a unit that is already in the list refuses and changes nothing.
    EXPECT_FALSE(pps_ctx_ul_add(used.get(), u[0]));
    EXPECT_EQ(walk(used.get()), (std::vector<void*> { u[2], u[0], u[3] }));

    // The removals cover the different link positions: u0 sits in the middle, u3 is then the tail,
    // and u2 is finally the only unit left. Repeating a removal or naming a unit never added
    // returns false.
    EXPECT_TRUE(pps_ctx_ul_del(used.get(), u[0]));
    EXPECT_FALSE(pps_ctx_ul_del(used.get(), u[0]));
    EXPECT_FALSE(pps_ctx_ul_del(used.get(), u[1])); // never added
    EXPECT_EQ(walk(used.get()), (std::vector<void*> { u[2], u[3] }));
    EXPECT_TRUE(pps_ctx_ul_del(used.get(), u[3]));
    EXPECT_TRUE(pps_ctx_ul_del(used.get(), u[2]));
    EXPECT_EQ(used->node_count, 0u);
    EXPECT_EQ(walk(used.get()), std::vector<void*> {});

    // Deleting from an empty list is refused with its own warning, unlike a missing unit in a list
    // that still has members.
    EXPECT_FALSE(pps_ctx_ul_del(used.get(), u[2]));
    EXPECT_TRUE(log.has("[WARN] pps_used_node, used list is empty!!!\r\n"));

    // A removed unit is taken again and can go back to the free list.
    for (void* p : u) {
        EXPECT_TRUE(pps_fl_push(pool.get(), p));
    }
    EXPECT_EQ(pool->node_count, 4u);
}

TEST(PpsUsedList, UnitStatesGuardBothLists)
{
    LogCapture log;
    Pool pool(pps_ctx_fl_init(3, 24, true));
    UsedList used(pps_ctx_ul_init(pool.get(), false));
    // This first pop yields unit 0, the number expected in the log below. Unit 2 is fetched by
    // index only, which leaves it in the free list.
    void* taken = pps_fl_pop(pool.get());
    void* free_unit = pps_get_node_by_index(pool.get(), 2);

    // A unit still in the free list cannot join the used list.
    EXPECT_FALSE(pps_ctx_ul_add(used.get(), free_unit));
    ASSERT_TRUE(pps_ctx_ul_add(used.get(), taken));
    // A unit in the used list cannot be pushed to the free list: it would be
    // linked into both at once.
    EXPECT_FALSE(pps_fl_push(pool.get(), taken));
    EXPECT_TRUE(log.has("pps_fl_push, unit node 0 still in used list !!!"));
    // Three units minus the taken one leaves 2; the refused push has not changed the count.
    EXPECT_EQ(pool->node_count, 2u);
    EXPECT_EQ(walk(used.get()), std::vector<void*> { taken });

    // Two kinds of bad pointer follow: one inside the pool but 8 bytes off a unit start, and one
    // outside the pool altogether.
    char* off = static_cast<char*>(taken) + 8;
    EXPECT_FALSE(pps_ctx_ul_add(used.get(), off));
    EXPECT_FALSE(pps_ctx_ul_del(used.get(), off));
    EXPECT_TRUE(log.has("pps_safe_node, unit ptr error,pps_ctx[0x"));
    int outside = 0;
    EXPECT_FALSE(pps_ctx_ul_add(used.get(), &outside));
    EXPECT_FALSE(pps_ctx_ul_del(used.get(), &outside));
    EXPECT_FALSE(pps_ctx_ul_add(nullptr, taken));
    // Continuing from a foreign pointer ends the iteration with null instead of following links
    // that are not there.
    EXPECT_EQ(pps_lookup_next(used.get(), &outside), nullptr);
    EXPECT_TRUE(log.has("pps_lookup_next, unit ptr error!!!"));

    pps_lookup_end(nullptr);
    EXPECT_TRUE(log.has("[WARN] pps_post_mutex, pps_ctx == NULL!!!\r\n"));
    EXPECT_EQ(pps_ctx_ul_init(nullptr, true), nullptr);
}

TEST(PpsUsedList, IterationHoldsTheLockAgainstOtherThreads)
{
    Pool pool(pps_ctx_fl_init(2, 24, true));
    UsedList used(pps_ctx_ul_init(pool.get(), true));
    void* a = pps_fl_pop(pool.get());
    void* b = pps_fl_pop(pool.get());
    ASSERT_TRUE(pps_ctx_ul_add(used.get(), a));

    // Set only after pps_ctx_ul_add has returned, so as long as it reads false the adder has not
    // finished its add.
    std::atomic<bool> added { false };
    EXPECT_EQ(pps_lookup_start(used.get()), a);
    std::thread adder([&] {
        pps_ctx_ul_add(used.get(), b);
        added = true;
    });
    // Gives the adder time to start and reach the add. It must still be waiting afterwards,
    // because the iteration begun above holds the lock.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(added.load());
    // Reaching the end with null does not replace pps_lookup_end; the call is still needed to let
    // the adder in.
    EXPECT_EQ(pps_lookup_next(used.get(), a), nullptr);
    pps_lookup_end(used.get());
    EXPECT_TRUE(vxtest::wait_until([&] { return added.load(); }, 5s));
    adder.join();
    EXPECT_EQ(walk(used.get()), (std::vector<void*> { a, b }));
}

// The buffer pools are global and sys_buf_init keeps pools that already exist, so each test must
// tear them down or the next one would inherit its sizes. TearDown runs even after a fatal
// assertion.
class BufPools : public ::testing::Test {
protected:
    void TearDown() override { sys_buf_deinit(); }
};

TEST_F(BufPools, NetBufPoolAndHeapBuffers)
{
    LogCapture log;
    // One number sizes both pools: each net buffer brings 8 HDRV records, so 2 buffers give 16.
    ASSERT_TRUE(sys_buf_init(2));
    EXPECT_TRUE(log.has("[INFO] net_buf_init, num = 2\r\n"));
    EXPECT_TRUE(log.has("[INFO] hdrv_buf_init, num = 16\r\n"));
    EXPECT_EQ(net_buf_size(), 2048u);

    char* a = net_buf_get_idle();
    char* b = net_buf_get_idle();
    ASSERT_TRUE(a && b);
    std::memset(a, 'x', net_buf_size());
    EXPECT_EQ(net_buf_get_idle(), nullptr);

    // A pool buffer goes back to the pool (at the tail) ...
    net_buf_free(a);
    // b is still held, so a is the only buffer the pool can hand out here.
    EXPECT_EQ(net_buf_get_idle(), a);
    // ... a heap buffer that replaced one is released (the leak checker of
    // the sanitizer build would report it otherwise) ...
    net_buf_free(static_cast<char*>(std::malloc(5000)));
    net_buf_free(nullptr);
    // ... and a bad pointer into the pool is neither pooled nor freed.
    net_buf_free(a + 16);
    EXPECT_TRUE(log.has("pps_safe_node, unit ptr error"));
    net_buf_free(b + 16);
    EXPECT_TRUE(log.has("pps_fl_push_tail, unit ptr error!!!"));
    EXPECT_EQ(net_buf_get_idle(), nullptr);

    net_buf_free(a);
    net_buf_free(a); // double free refused by the pool
    EXPECT_TRUE(log.has("pps_fl_push_tail, unit node 0 already in freelist !!!"));
    net_buf_free(b);
    // Exactly two buffers come out again. Had the repeated free of a linked it twice, the third
    // call would not return null.
    EXPECT_NE(net_buf_get_idle(), nullptr);
    EXPECT_NE(net_buf_get_idle(), nullptr);
    EXPECT_EQ(net_buf_get_idle(), nullptr);
}

TEST_F(BufPools, ExistingPoolsAreKeptAndZeroIsRefused)
{
    LogCapture log;
    EXPECT_EQ(net_buf_get_idle(), nullptr); // no pool yet
    EXPECT_EQ(hdrv_buf_get_idle(), nullptr);
    EXPECT_FALSE(sys_buf_init(0));
    EXPECT_TRUE(log.has("[ERROR] sys_buf_init, net_buf_init failed!!!\r\n"));

    ASSERT_TRUE(sys_buf_init(1));
    char* held = net_buf_get_idle();
    ASSERT_NE(held, nullptr);
    // A second init reports success but leaves the running pool alone, so buffers already handed
    // out, such as held, stay valid.
    ASSERT_TRUE(sys_buf_init(8));
    // held is the pool's only unit, so null proves that no pool of 8 has replaced it.
    EXPECT_EQ(net_buf_get_idle(), nullptr); // still the one-unit pool
    net_buf_free(held);
}

TEST_F(BufPools, HdrvRecordsAndEmbeddedUsedLists)
{
    ASSERT_TRUE(sys_buf_init(1)); // 8 HDRV records

    // The used lists live inside the message and are set up in place by hdrv_ctx_ul_init, so they
    // are emptied with hdrv_ctx_free and need no UsedList owner.
    struct Message {
        int id;
        PPSN_CTX hdr_ctx;
        PPSN_CTX sdp_ctx;
    } msg {};
    ASSERT_TRUE(hdrv_ctx_ul_init(&msg.hdr_ctx));
    ASSERT_TRUE(hdrv_ctx_ul_init(&msg.sdp_ctx));
    // Embedded lists get no mutex, so nothing in them guards against use from several threads.
    EXPECT_EQ(msg.hdr_ctx.lock, nullptr);

    char text[] = "value";
    const char* names[] = { "CSeq", "Session", "Content-Type" };
    for (const char* name : names) {
        HDRV* h = hdrv_buf_get_idle();
        ASSERT_NE(h, nullptr);
        std::snprintf(h->header, sizeof(h->header), "%s", name);
        // The record only borrows this pointer to a local array; the records come back below with
        // value_string reset to null.
        h->value_string = text;
        ASSERT_TRUE(pps_ctx_ul_add(&msg.hdr_ctx, h));
    }
    // Three header records plus these five use up all 8, so the next request must return null.
    for (int i = 0; i < 5; ++i) {
        HDRV* h = hdrv_buf_get_idle();
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(pps_ctx_ul_add(&msg.sdp_ctx, h));
    }
    EXPECT_EQ(hdrv_buf_get_idle(), nullptr);

    std::vector<std::string> seen;
    for (auto* h = static_cast<HDRV*>(pps_lookup_start(&msg.hdr_ctx)); h && seen.size() < 10;
         h = static_cast<HDRV*>(pps_lookup_next(&msg.hdr_ctx, h))) {
        seen.emplace_back(h->header);
    }
    pps_lookup_end(&msg.hdr_ctx);
    EXPECT_EQ(seen, (std::vector<std::string> { "CSeq", "Session", "Content-Type" }));

    // Hands the list's records back to the HDRV pool and leaves the context empty but usable: a
    // lookup on it still works and returns null.
    hdrv_ctx_free(&msg.hdr_ctx);
    hdrv_ctx_free(&msg.sdp_ctx);
    EXPECT_EQ(msg.hdr_ctx.node_count, 0u);
    EXPECT_EQ(pps_lookup_start(&msg.sdp_ctx), nullptr);
    pps_lookup_end(&msg.sdp_ctx);

    // All eight records are back, emptied.
    std::vector<HDRV*> all;
    while (HDRV* h = hdrv_buf_get_idle()) {
        EXPECT_EQ(h->header[0], '\0');
        EXPECT_EQ(h->value_string, nullptr);
        all.push_back(h);
        // Stops the loop if the pool hands out more than the 8 records it owns, which would
        // otherwise never end for a record linked in a circle.
        ASSERT_LE(all.size(), 8u);
    }
    EXPECT_EQ(all.size(), 8u);
    for (HDRV* h : all) {
        hdrv_buf_free(h);
    }
    hdrv_buf_free(nullptr);
    HDRV foreign {};
    hdrv_buf_free(&foreign); // not a pool record: refused
}

TEST(BufPoolsNone, HdrvListNeedsThePool)
{
    PPSN_CTX list;
    // Filling the context with 0x5A makes sure the null base and zero count checked below were
    // written by the init call and were not there by luck.
    std::memset(&list, 0x5A, sizeof(list));
    // Without a pool the init fails but still clears the context, so hdrv_ctx_free can be called
    // on it afterwards. The test relies on every BufPools test having removed its pools.
    EXPECT_FALSE(hdrv_ctx_ul_init(&list));
    EXPECT_EQ(list.base, nullptr);
    EXPECT_EQ(list.node_count, 0u);
    hdrv_ctx_free(&list);
    EXPECT_FALSE(hdrv_ctx_ul_init(nullptr));
}
