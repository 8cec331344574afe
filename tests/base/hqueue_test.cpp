// The bounded record queue: capacity, blocking on either side, order,
// counter wrap-around and many producers against one consumer.

#include "base/hqueue.h"
#include "base/log.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct QueueDeleter {
    void operator()(HQUEUE* q) const { hqDelete(q); }
};
using Queue = std::unique_ptr<HQUEUE, QueueDeleter>;

// Ends the test program when a blocking scenario does not finish in time, so
// a broken queue fails the run instead of hanging it.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, const char* what)
        : thread_([this, limit, what] {
            std::unique_lock<std::mutex> lk(m_);
            if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
                std::fprintf(stderr, "watchdog: '%s' did not finish in time\n", what);
                std::_Exit(3);
            }
        })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// A record whose every byte depends on its sequence number, so a torn or
// misplaced copy shows.
struct Record {
    uint32_t producer;
    uint32_t seq;
    std::array<uint8_t, 29> fill;
};

Record make_record(uint32_t producer, uint32_t seq)
{
    Record r {};
    r.producer = producer;
    r.seq = seq;
    for (size_t i = 0; i < r.fill.size(); ++i) {
        r.fill[i] = static_cast<uint8_t>(producer * 31 + seq * 7 + i);
    }
    return r;
}

bool intact(const Record& r)
{
    const Record want = make_record(r.producer, r.seq);
    return std::memcmp(&r, &want, sizeof(Record)) == 0;
}

} // namespace

TEST(HQueue, HoldsOneRecordLessThanItsSlots)
{
    for (uint32_t flags : { 0u, uint32_t(HQ_GET_WAIT), uint32_t(HQ_NO_EVENT), uint32_t(HQ_GET_WAIT | HQ_NO_EVENT) }) {
        for (uint32_t slots : { 2u, 3u, 4u, 7u }) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " slots " << slots);
            Queue q(hqCreate(slots, sizeof(int), flags));
            ASSERT_TRUE(q);
            EXPECT_TRUE(hqBufIsEmpty(q.get()));
            for (int i = 0; i < static_cast<int>(slots) - 1; ++i) {
                EXPECT_TRUE(hqBufPut(q.get(), &i));
            }
            const int extra = 99;
            EXPECT_FALSE(hqBufPut(q.get(), &extra)); // at once, no wait
            EXPECT_FALSE(hqBufIsEmpty(q.get()));
            for (int i = 0; i < static_cast<int>(slots) - 1; ++i) {
                int got = -1;
                ASSERT_TRUE(hqBufGet(q.get(), &got));
                EXPECT_EQ(got, i);
            }
            EXPECT_TRUE(hqBufIsEmpty(q.get()));
            if ((flags & HQ_GET_WAIT) == 0 || (flags & HQ_NO_EVENT) != 0) {
                int got = -1;
                EXPECT_FALSE(hqBufGet(q.get(), &got)); // empty: at once, no wait
            }
        }
    }
}

TEST(HQueue, NullArgumentsAndRefusedShapes)
{
    vxtest::TempDir dir;
    log_init(dir.file("q.log").c_str());
    int v = 1;
    EXPECT_FALSE(hqBufPut(nullptr, &v));
    EXPECT_FALSE(hqBufGet(nullptr, &v));
    EXPECT_TRUE(hqBufIsEmpty(nullptr));
    hqDelete(nullptr);

    Queue q(hqCreate(4, sizeof(int), HQ_GET_WAIT));
    EXPECT_FALSE(hqBufPut(q.get(), nullptr));
    EXPECT_FALSE(hqBufGet(q.get(), nullptr));

    // Zero or one slot could never hold a record (a waiting put would wait
    // forever); slots beyond memory must not wrap into a small allocation.
    EXPECT_EQ(hqCreate(0, 4, HQ_GET_WAIT), nullptr);
    EXPECT_EQ(hqCreate(1, 4, HQ_PUT_WAIT | HQ_GET_WAIT), nullptr);
    EXPECT_EQ(hqCreate(0xFFFFFFFFu, 0xFFFFFFFFu, 0), nullptr);
    log_close();
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        text += vxtest::read_file(e.path().string());
    }
    EXPECT_NE(text.find("[ERROR] hqCreate, malloc HQUEUE fail\r\n"), std::string::npos);
}

TEST(HQueue, RecordsComeOutInOrderByteForByte)
{
    Queue q(hqCreate(5, sizeof(Record), HQ_GET_WAIT));
    ASSERT_TRUE(q);
    uint32_t next_put = 0;
    uint32_t next_get = 0;
    // Uneven bursts move the ring around many times.
    for (int round = 0; round < 50; ++round) {
        const int puts = 1 + round % 4;
        for (int i = 0; i < puts; ++i) {
            const Record r = make_record(1, next_put);
            ASSERT_TRUE(hqBufPut(q.get(), &r));
            ++next_put;
        }
        while (!hqBufIsEmpty(q.get())) {
            Record r {};
            ASSERT_TRUE(hqBufGet(q.get(), &r));
            EXPECT_TRUE(intact(r));
            EXPECT_EQ(r.seq, next_get);
            ++next_get;
        }
    }
    EXPECT_EQ(next_get, next_put);
}

TEST(HQueue, CountersWrapWithoutSharingASlot)
{
    // Unit counts that do not divide 2^32 are the ones where a plain 32-bit
    // counter mod unit count maps two records to the same slot at the wrap.
    for (uint32_t slots : { 3u, 4u, 5u, 6u, 7u, 100u }) {
        const uint32_t wrap = hqCounterWrap(slots);
        ASSERT_GT(wrap, slots);
        ASSERT_EQ(wrap % slots, 0u);
        // Every position of the wrap inside a full ring.
        for (uint32_t before_wrap = 1; before_wrap <= slots; ++before_wrap) {
            SCOPED_TRACE(testing::Message() << "slots " << slots << ", wrap after " << before_wrap);
            Queue q(hqCreate(slots, sizeof(Record), 0));
            ASSERT_TRUE(q);
            // As if wrap - before_wrap records had already passed through.
            q->front.store(wrap - before_wrap);
            q->rear.store(wrap - before_wrap);
            uint32_t next_put = 0;
            uint32_t next_get = 0;
            for (int pass = 0; pass < 2; ++pass) {
                // Fill to capacity, then drain.
                for (Record r = make_record(2, next_put); hqBufPut(q.get(), &r); r = make_record(2, next_put)) {
                    ++next_put;
                    ASSERT_LE(next_put, 4 * slots);
                }
                EXPECT_EQ(next_put - next_get, slots - 1);
                Record r {};
                while (hqBufGet(q.get(), &r)) {
                    EXPECT_TRUE(intact(r));
                    EXPECT_EQ(r.seq, next_get);
                    ++next_get;
                    ASSERT_LE(next_get, next_put);
                }
                EXPECT_EQ(next_get, next_put);
            }
            EXPECT_LT(q->rear.load(), 2 * slots); // it did wrap to the start
            EXPECT_EQ(q->front.load(), q->rear.load());
        }
    }
}

TEST(HQueue, FullQueueBlocksPutUntilAGet)
{
    Watchdog dog(30s, "blocking put");
    Queue q(hqCreate(4, sizeof(int), HQ_PUT_WAIT | HQ_GET_WAIT));
    ASSERT_TRUE(q);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(hqBufPut(q.get(), &i));
    }
    std::atomic<bool> put_done { false };
    std::atomic<bool> put_ok { false };
    std::thread producer([&] {
        const int v = 3;
        put_ok = hqBufPut(q.get(), &v);
        put_done = true;
    });
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(put_done.load()) << "a put on a full queue with flag 1 must wait";

    int got = -1;
    ASSERT_TRUE(hqBufGet(q.get(), &got));
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(vxtest::wait_until([&] { return put_done.load(); }, 10s));
    producer.join();
    EXPECT_TRUE(put_ok.load());
    for (int want = 1; want <= 3; ++want) {
        ASSERT_TRUE(hqBufGet(q.get(), &got));
        EXPECT_EQ(got, want);
    }
    EXPECT_TRUE(hqBufIsEmpty(q.get()));
}

// The try-put never waits, not even on a queue whose puts wait; the count
// follows puts and gets.
TEST(HQueue, TryPutNeverWaitsAndCountFollows)
{
    Watchdog dog(30s, "try-put");
    Queue q(hqCreate(4, sizeof(int), HQ_PUT_WAIT | HQ_GET_WAIT));
    ASSERT_TRUE(q);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(hqBufCount(q.get()), static_cast<uint32_t>(i));
        ASSERT_TRUE(hqBufTryPut(q.get(), &i));
    }
    const int extra = 9;
    EXPECT_FALSE(hqBufTryPut(q.get(), &extra));
    EXPECT_EQ(hqBufCount(q.get()), 3u);
    int got = -1;
    ASSERT_TRUE(hqBufGet(q.get(), &got));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(hqBufCount(q.get()), 2u);
    EXPECT_EQ(hqBufCount(nullptr), 0u);
    EXPECT_FALSE(hqBufTryPut(nullptr, &extra));
}

TEST(HQueue, EmptyQueueBlocksGetUntilAPut)
{
    Watchdog dog(30s, "blocking get");
    Queue q(hqCreate(4, sizeof(Record), HQ_GET_WAIT));
    ASSERT_TRUE(q);
    std::atomic<bool> got_done { false };
    Record got {};
    bool ok = false;
    std::thread consumer([&] {
        ok = hqBufGet(q.get(), &got);
        got_done = true;
    });
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(got_done.load()) << "a get on an empty queue with flag 2 must wait";
    const Record sent = make_record(7, 42);
    ASSERT_TRUE(hqBufPut(q.get(), &sent));
    EXPECT_TRUE(vxtest::wait_until([&] { return got_done.load(); }, 10s));
    consumer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof(Record)), 0);
}

TEST(HQueue, ManyProducersOneConsumer)
{
    Watchdog dog(120s, "producer/consumer stress");
    constexpr uint32_t kProducers = 4;
    constexpr uint32_t kEach = 20000;
    for (uint32_t flags : { uint32_t(HQ_PUT_WAIT | HQ_GET_WAIT), uint32_t(HQ_GET_WAIT) }) {
        SCOPED_TRACE(flags);
        // 7 slots: not a power of two, and small enough to be full often.
        Queue q(hqCreate(7, sizeof(Record), flags));
        ASSERT_TRUE(q);
        std::vector<std::thread> producers;
        std::atomic<uint32_t> refused { 0 };
        for (uint32_t p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (uint32_t s = 0; s < kEach; ++s) {
                    const Record r = make_record(p, s);
                    // Without flag 1 a full queue refuses: retry, bounded.
                    int tries = 0;
                    while (!hqBufPut(q.get(), &r) && ++tries < 1000000) {
                        ++refused;
                        std::this_thread::yield();
                    }
                }
            });
        }
        std::array<uint32_t, kProducers> next {};
        uint32_t bad = 0;
        for (uint32_t n = 0; n < kProducers * kEach; ++n) {
            Record r {};
            ASSERT_TRUE(hqBufGet(q.get(), &r));
            if (r.producer >= kProducers || !intact(r) || r.seq != next[r.producer]) {
                ++bad;
                continue;
            }
            ++next[r.producer];
        }
        for (auto& t : producers) {
            t.join();
        }
        EXPECT_EQ(bad, 0u);
        for (uint32_t p = 0; p < kProducers; ++p) {
            EXPECT_EQ(next[p], kEach);
        }
        EXPECT_TRUE(hqBufIsEmpty(q.get()));
        if (flags & HQ_PUT_WAIT) {
            EXPECT_EQ(refused.load(), 0u);
        }
    }
}
