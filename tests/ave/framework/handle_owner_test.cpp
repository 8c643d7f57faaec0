// Handle owners free each handle once, through either shape of free function, and leave the
// owner empty when creation fails.
#include "ave/framework/handle_owner.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

struct Thing {
    int value = 0;
};

int g_freed = 0;
int g_freedByAddress = 0;

int Thing_Create(Thing** out, int value)
{
    if (out == nullptr) return -1;
    *out = new Thing{value};
    return value < 0 ? -1 : 0;  // a failure that still stored a handle
}
Thing* Thing_New()
{
    return new Thing{7};
}
int Thing_Free(Thing* t)
{
    if (t == nullptr) return -1;
    ++g_freed;
    delete t;
    return 0;
}
int Thing_FreeByAddress(Thing** t)
{
    if (t == nullptr || *t == nullptr) return -1;
    ++g_freedByAddress;
    delete *t;
    *t = nullptr;
    return 0;
}

TEST(HandleOwner, FreesOnceOnEveryPath)
{
    g_freed = 0;
    {
        auto a = VAV::MakeHandle<Thing_Free>(Thing_Create, 3);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->value, 3);
        auto b = std::move(a);  // ownership moves, nothing is freed
        EXPECT_EQ(g_freed, 0);
        EXPECT_EQ(a, nullptr);
        VAV::HandleOwner<Thing, Thing_Free> empty;  // an empty owner frees nothing
    }
    EXPECT_EQ(g_freed, 1);
}

TEST(HandleOwner, FailedCreateLeavesItEmpty)
{
    g_freed = 0;
    auto a = VAV::MakeHandle<Thing_Free>(Thing_Create, -1);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(g_freed, 1);  // what the failed create stored is freed at once
}

TEST(HandleOwner, FreeTakingTheAddress)
{
    g_freedByAddress = 0;
    {
        auto a = VAV::MakeHandle<Thing_FreeByAddress>(Thing_New);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->value, 7);
        a.reset(Thing_New());
        EXPECT_EQ(g_freedByAddress, 1);
    }
    EXPECT_EQ(g_freedByAddress, 2);
}

}  // namespace
