// Objects shared by key: made once, shared, destroyed with the last user,
// never two at a time for one key.

#include "base/shared_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts how many exist per key at once, as a device that can only be
// opened once would notice.
struct Device {
    static std::atomic<int> made;
    static std::atomic<int> alive;
    static std::atomic<int> overlaps;
    explicit Device(std::string n)
        : name(std::move(n))
    {
        ++made;
        // alive counts all devices whatever their name, so overlaps has meaning only in a test
        // that uses a single key.
        if (++alive > 1) {
            ++overlaps;
        }
    }
    ~Device() { --alive; }
    std::string name;
};
std::atomic<int> Device::made { 0 };
std::atomic<int> Device::alive { 0 };
std::atomic<int> Device::overlaps { 0 };

using Registry = SharedRegistry<std::string, Device>;

std::unique_ptr<Device> make_device(const std::string& key) { return std::make_unique<Device>(key); }

class SharedRegistryTest : public ::testing::Test {
protected:
    // The counters are static and outlive a test, so each one must start from zero.
    void SetUp() override
    {
        Device::made = 0;
        Device::alive = 0;
        Device::overlaps = 0;
    }
};

TEST_F(SharedRegistryTest, UsersOfOneKeyShareOneObjectUntilTheLastLetsGo)
{
    // Declared before the refs so that it is destroyed after them.
    Registry reg;
    Registry::Ref a = reg.acquire("cam0", make_device);
    Registry::Ref b = reg.acquire("cam0", make_device);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->name, "cam0");
    EXPECT_EQ(Device::made, 1);
    EXPECT_EQ(reg.users("cam0"), 2);

    a.reset();
    EXPECT_EQ(Device::alive, 1) << "one user still holds it";
    // Moving hands over b's share without adding one: the count was 2, fell to 1 with a.reset()
    // and stays 1.
    Registry::Ref moved = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(reg.users("cam0"), 1);
    moved.reset();
    EXPECT_EQ(Device::alive, 0);
    EXPECT_EQ(reg.size(), 0u);

    // A later user gets a fresh one.
    Registry::Ref c = reg.acquire("cam0", make_device);
    // made never goes down, so 2 means the first object was not reused.
    EXPECT_EQ(Device::made, 2);
}

TEST_F(SharedRegistryTest, KeysAreSeparateAndAFailedMakeKeepsNothing)
{
    Registry reg;
    Registry::Ref a = reg.acquire("cam0", make_device);
    Registry::Ref b = reg.acquire("mic1", make_device);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(reg.size(), 2u);

    // A factory that returns null yields an empty Ref, and the key must not stay behind: size
    // remains 2.
    Registry::Ref none = reg.acquire("gone", [](const std::string&) { return std::unique_ptr<Device>(); });
    EXPECT_FALSE(none);
    EXPECT_EQ(reg.size(), 2u);
    EXPECT_EQ(reg.users("gone"), 0);
}

TEST_F(SharedRegistryTest, NeverTwoObjectsForOneKeyUnderContention)
{
    Registry reg;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&reg] {
            for (int i = 0; i < 2000; ++i) {
                // The Ref dies at the end of each round, so the object is often destroyed by one
                // thread just as another asks for it. Creating the new one before the old is gone
                // would raise overlaps.
                Registry::Ref r = reg.acquire("cam0", make_device);
                ASSERT_TRUE(r);
                ASSERT_EQ(r->name, "cam0");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(Device::overlaps, 0);
    EXPECT_EQ(Device::alive, 0);
    EXPECT_EQ(reg.size(), 0u);
}

} // namespace
