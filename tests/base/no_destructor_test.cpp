/*
 * Checks that a wrapper builds its object in place and never runs its destructor, which suits
 * function statics.
 */
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "base/no_destructor.h"

namespace {

struct Counted {
    explicit Counted(int* destroyed, std::string text) : destroyed_(destroyed), text_(std::move(text)) {}
    // Counts through a pointer, so the tally lives outside the object and can be read after its
    // storage is gone.
    ~Counted() { ++*destroyed_; }
    int* destroyed_;
    std::string text_;
};

TEST(NoDestructorTest, BuildsInPlaceWithArgumentsAndNeverDestroys)
{
    static_assert(std::is_trivially_destructible_v<NoDestructor<Counted>>,
                  "no exit-time destructor may be registered");
    int destroyed = 0;
    {
        NoDestructor<Counted> held(&destroyed, "kept");
        EXPECT_EQ("kept", held->text_);
        EXPECT_EQ(held.get(), &*held);
    }  // the storage goes; the object is never destroyed
    EXPECT_EQ(0, destroyed);
}

TEST(NoDestructorTest, FunctionStaticIsOneObject)
{
    auto instance = []() -> int& {
        static NoDestructor<int> value(41);
        return *value;
    };
    // Raises 41 to 42; a new object per call would still show 41 below.
    ++instance();
    EXPECT_EQ(42, instance());
    EXPECT_EQ(&instance(), &instance());
}

}  // namespace
