// The subscriber list: order, removal during iteration, ownership of data and
// the lock held across an iteration.

#include "base/linked_list.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Puts heap data into lists, walks them between list_lookup_start and list_lookup_end, and takes
// nodes out again. Data belongs to the list once list_add_tail accepts it and returns to the
// caller with list_remove; List frees what is still held at the end of a test. On a list created
// with true, the lock is held from start to end, so a walk has to be closed before another thread
// can add.
struct ListDeleter {
    void operator()(LINKED_LIST* l) const { list_free(l); }
};
using List = std::unique_ptr<LINKED_LIST, ListDeleter>;

// Uses malloc because the removed data is given back with std::free, which must not be mixed with
// new.
int* new_int(int v)
{
    auto* p = static_cast<int*>(std::malloc(sizeof(int)));
    *p = v;
    return p;
}

// Stops at 100 values, so a list linked into a ring gives a wrong result instead of an endless
// loop. The walk is closed even when the list is empty.
std::vector<int> values(LINKED_LIST* list)
{
    std::vector<int> out;
    for (LINKED_NODE* n = list_lookup_start(list); n && out.size() < 100; n = list_lookup_next(list, n)) {
        out.push_back(*static_cast<int*>(n->data));
    }
    list_lookup_end(list);
    return out;
}

} // namespace

TEST(LinkedList, AppendsIterateInOrderAndListFreeReleasesData)
{
    for (bool locked : { false, true }) {
        SCOPED_TRACE(locked);
        List list(list_create(locked));
        ASSERT_TRUE(list);
        EXPECT_EQ(values(list.get()), std::vector<int> {});
        for (int i = 1; i <= 4; ++i) {
            EXPECT_TRUE(list_add_tail(list.get(), new_int(i)));
        }
        EXPECT_EQ(values(list.get()), (std::vector<int> { 1, 2, 3, 4 }));
        // list_free (via the deleter) frees the four ints; the sanitizer
        // build's leak checker reports them otherwise.
    }
}

TEST(LinkedList, RemoveDuringIterationKeepsDataWithTheCaller)
{
    List list(list_create(true));
    std::vector<int*> data;
    for (int i = 1; i <= 5; ++i) {
        data.push_back(new_int(i));
        ASSERT_TRUE(list_add_tail(list.get(), data.back()));
    }
    // Remove the head, a middle node and the tail in one pass.
    std::vector<int*> removed;
    LINKED_NODE* n = list_lookup_start(list.get());
    for (int guard = 0; n && guard < 10; ++guard) {
        // The next node is fetched while n is still linked; after list_remove, n must not be used
        // to go on.
        LINKED_NODE* next = list_lookup_next(list.get(), n);
        const int v = *static_cast<int*>(n->data);
        if (v == 1 || v == 3 || v == 5) {
            removed.push_back(static_cast<int*>(n->data));
            EXPECT_TRUE(list_remove(list.get(), n));
        }
        n = next;
    }
    list_lookup_end(list.get());
    EXPECT_EQ(values(list.get()), (std::vector<int> { 2, 4 }));
    // The head is now the node of 2 and the tail that of 4. The forward walk above does not read
    // prev, so a stale link to the removed head would show only here.
    EXPECT_EQ(list->head->prev, nullptr);
    EXPECT_EQ(list->tail->next, nullptr);
    for (int* p : removed) {
        EXPECT_EQ(*p % 2, 1); // still the caller's, still intact
        std::free(p);
    }
    EXPECT_TRUE(list_add_tail(list.get(), new_int(6)));
    EXPECT_EQ(values(list.get()), (std::vector<int> { 2, 4, 6 }));
}

TEST(LinkedList, InvalidArgumentsAreRefused)
{
    List list(list_create(false));
    List other(list_create(false));
    int* d = new_int(1);
    // From here on d belongs to other; the refused add below does not take it, so it is freed
    // once.
    ASSERT_TRUE(list_add_tail(other.get(), d));
    EXPECT_FALSE(list_add_tail(list.get(), nullptr));
    EXPECT_FALSE(list_add_tail(nullptr, d));
    // A node of another list must not be unlinked from this one.
    EXPECT_FALSE(list_remove(list.get(), other->head));
    EXPECT_FALSE(list_remove(list.get(), nullptr));
    EXPECT_EQ(values(other.get()), std::vector<int> { 1 });
    EXPECT_EQ(list_lookup_start(nullptr), nullptr);
    list_lookup_end(nullptr);
    list_free(nullptr);
}

TEST(LinkedList, IterationBlocksOtherWritersUntilItEnds)
{
    List list(list_create(true));
    ASSERT_TRUE(list_add_tail(list.get(), new_int(1)));
    std::atomic<bool> added { false };
    ASSERT_NE(list_lookup_start(list.get()), nullptr);
    std::thread writer([&] {
        list_add_tail(list.get(), new_int(2));
        added = true;
    });
    // A slow start of the writer cannot fail this check, since added then simply stays false.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(added.load());
    list_lookup_end(list.get());
    EXPECT_TRUE(vxtest::wait_until([&] { return added.load(); }, 5s));
    writer.join();
    EXPECT_EQ(values(list.get()), (std::vector<int> { 1, 2 }));
}
