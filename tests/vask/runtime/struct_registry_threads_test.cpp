// The structure registry under threads: a server's threads look layouts up while a client of
// the same process learns layouts (adding entries and keys) and definitions that fail take
// their new entry out again.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "registry_fixture.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"

namespace {

using StructRegistryThreads = Registry;

constexpr int discards = 20000;
constexpr int keys = 400;

std::string keyOf(int n)
{
    return "/CTX/SRV" + std::to_string(n);
}

int entriesOf(const char* prefix)
{
    int n = 0;
    for (const StructRegistryEntry* e = structList; e != nullptr; e = e->next)
        n += std::strncmp(e->tag, prefix, std::strlen(prefix)) == 0;
    return n;
}

TEST_F(StructRegistryThreads, LookupsWalkPastEntriesBeingDiscarded)
{
    // The oldest entry: every walk for it passes each entry in front of it.
    defineThreeFields("Tail");
    std::atomic<bool> done{false};
    std::thread definer([&] {
        for (int i = 0; i < discards; ++i) {
            // The entry is made, its first field refused (nested tag unknown), the entry freed.
            const std::string tag = "Gone" + std::to_string(i % 1000);
            EXPECT_EQ(AddFieldToStruct(tag.c_str(), 0, 1, 519, "Unknown"), 2);
            if (i % 1000 == 0) {
                EXPECT_EQ(AddFieldToStruct(("Kept" + std::to_string(i / 1000)).c_str(), 0, 1, 515, "x"), 0);
            }
        }
        done = true;
    });
    int lookups = 0;
    while (!done || lookups == 0) {
        const StructRegistryEntry* tail = findstruct("Tail");
        ASSERT_NE(tail, nullptr);
        EXPECT_EQ(tail->size, 14);
        EXPECT_EQ(findstruct("Gone7"), nullptr);
        ++lookups;
    }
    definer.join();
    EXPECT_EQ(entriesOf("Gone"), 0);
    EXPECT_EQ(entriesOf("Kept"), discards / 1000);
    EXPECT_EQ(GetStructSize("Tail"), 14);
}

TEST_F(StructRegistryThreads, KeyedLookupsWhileKeysAreAdded)
{
    defineThreeFields("Keyed");
    StructRegistryEntry* keyed = findstruct("Keyed");
    ASSERT_EQ(addKeyToStruct(keyed, keyOf(0).c_str()), 0);
    std::atomic<int> added{1};
    std::thread learner([&] {
        for (int i = 1; i < keys; ++i) {
            EXPECT_EQ(addKeyToStruct(keyed, keyOf(i).c_str()), 0);
            added = i + 1;
        }
    });
    // Each key, once added, finds the entry; a key of no server never does.
    for (int round = 0; added < keys; ++round) {
        const int known = added;
        EXPECT_EQ(findstructEx("Keyed", keyOf(round % known).c_str()), keyed);
        EXPECT_EQ(findstructEx("Keyed", "CTX", "NOSUCH"), nullptr);
    }
    learner.join();
    for (int i = 0; i < keys; ++i)
        EXPECT_EQ(addKeyToStruct(keyed, keyOf(i).c_str()), 135) << i;
    EXPECT_EQ(findstructEx("Keyed", "CTX", ("SRV" + std::to_string(keys - 1)).c_str()), keyed);
}

} // namespace
