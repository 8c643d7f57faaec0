/*
 * Checks that delegates reach the right member of the right object, that an incomplete delegate
 * answers 0 without calling anything, and that modules exchange data through records of such
 * delegates. Small local structs supply plain, virtual and inherited members to bind. In the
 * wiring test the receiver's GetSink yields a record bound to itself, the sender keeps it through
 * SetSink, and calls on the kept delegates land in the receiver. Life-cycle calls go to one global
 * journal, so the test that reads it clears it first.
 */
#include "ave/framework/module_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "ave/framework/delegate.h"
#include "ave/framework/null_module.h"

namespace {

using VAV::Delegate;
using VAV::SinkRecord;

struct Base {
    virtual ~Base() = default;
    virtual int OnData(int v) { return v + 1; }
    int hits = 0;
};
// The override multiplies where the base adds one, so a result tells which body ran: an input of 4
// gives 40 here and 5 in the base. The hit count shows which object was used.
struct Derived : Base {
    int OnData(int v) override
    {
        ++hits;
        return v * 10;
    }
};
struct Other {
    int Plain(int v) { return v - 1; }
    int marker = 7;
};
struct Level {
    float level = 0.5f;
    int takes = 0;
    float Take(float scale)
    {
        ++takes;
        return level * scale;
    }
};
// Multiple inheritance: the member's this-adjustment must be applied.
struct Mixed : Other, Derived {};

// The unbound cases below clear a delegate with memset, which is only well defined for a trivially
// copyable type.
static_assert(std::is_trivially_copyable<Delegate<int>>::value, "delegates are plain records");
static_assert(std::is_trivially_copyable<SinkRecord>::value, "sink records are plain records");

TEST(Delegate, BoundOnlyWithTagObjectAndMember)
{
    Derived target;
    const auto bound = Delegate<int>::Bind(&target, &Base::OnData);

    Delegate<int> zeroed;
    // A default delegate already carries kDelegateTag; this one has zero bytes throughout, tag
    // included.
    std::memset(static_cast<void*>(&zeroed), 0, sizeof(zeroed));
    // Each spoiled copy starts from the working delegate and loses one field, so a refusal can
    // only come from that field.
    auto nullObject = bound;
    nullObject.object = nullptr;
    // A bare nullptr has no member type for Bind to work with, so the cast supplies one.
    auto nullMember = Delegate<int>::Bind(&target, static_cast<int (Base::*)(int)>(nullptr));
    auto wrongTag = bound;
    wrongTag.tag = 0x1111;

    struct Case {
        const char* name;
        Delegate<int> d;
        bool bound;
    } cases[] = {
        {"default", Delegate<int>{}, false}, {"zeroed", zeroed, false},
        {"null object", nullObject, false},  {"null member", nullMember, false},
        {"wrong tag", wrongTag, false},      {"bound", bound, true},
    };
    for (auto& c : cases) {
        // The cases share one target, so the count restarts for each. A call on an unbound
        // delegate must return 0 and also leave the count at 0, which proves the member was not
        // entered.
        target.hits = 0;
        EXPECT_EQ(c.d.IsBound(), c.bound) << c.name;
        EXPECT_EQ(c.d(4), c.bound ? 40 : 0) << c.name;
        EXPECT_EQ(target.hits, c.bound ? 1 : 0) << c.name;
    }
    // The right tag alone does not make a delegate bound: the default one has it and still counts
    // as unbound in the table above.
    EXPECT_EQ(Delegate<int>{}.tag, VAV::kDelegateTag);
}

TEST(Delegate, VirtualMembersReachTheOverrideAndAdjustmentsHold)
{
    Derived derived;
    Base base;
    // Both binds name the base member, and the object's real type picks the body: 3 * 10 = 30 for
    // the derived object, 3 + 1 = 4 for the base one.
    EXPECT_EQ(Delegate<int>::Bind(&derived, &Base::OnData)(3), 30);
    EXPECT_EQ(Delegate<int>::Bind(&base, &Base::OnData)(3), 4);

    Mixed mixed;
    // Both bases of the same object are reached: 2 * 10 = 20 through the Derived part and 2 - 1 =
    // 1 through the Other part. The single hit checked afterwards shows that the call counted in
    // this object's own field.
    EXPECT_EQ(Delegate<int>::Bind(&mixed, &Base::OnData)(2), 20);
    EXPECT_EQ(Delegate<int>::Bind(&mixed, &Other::Plain)(2), 1);
    EXPECT_EQ(mixed.hits, 1);
}

TEST(Delegate, EqualityIsObjectAndMember)
{
    Derived a, b;
    Other o;
    const auto da = Delegate<int>::Bind(&a, &Base::OnData);
    EXPECT_EQ(da, Delegate<int>::Bind(&a, &Base::OnData));
    EXPECT_NE(da, Delegate<int>::Bind(&b, &Base::OnData));
    // The object is the same on both sides, so only the member pointer can make these two differ.
    EXPECT_NE(Delegate<int>::Bind(&o, &Other::Plain),
              Delegate<int>::Bind(&o, static_cast<int (Other::*)(int)>(nullptr)));
    auto copy = da;  // copies stay equal and callable
    EXPECT_EQ(copy, da);
    EXPECT_EQ(copy(1), 10);
}

// A query answering a float: bound it answers, unbound it yields 0 like every delegate.
TEST(Delegate, ValueDelegateAnswersItsOwnType)
{
    Level source;
    static_assert(std::is_trivially_copyable<VAV::ValueDelegate<float, float>>::value, "plain record");
    const auto bound = VAV::ValueDelegate<float, float>::Bind(&source, &Level::Take);
    EXPECT_TRUE(bound.IsBound());
    // With the default level of 0.5, the results are 0.5 * 4 = 2 and 0.5 * -2 = -1. The call
    // operator and Invoke must act alike.
    EXPECT_FLOAT_EQ(bound(4.0f), 2.0f);
    EXPECT_FLOAT_EQ(bound.Invoke(-2.0f), -1.0f);
    // The extra parentheses keep the macro from splitting its argument at the comma in the
    // template list.
    EXPECT_FALSE((VAV::ValueDelegate<float, float>{}.IsBound()));
    EXPECT_EQ((VAV::ValueDelegate<float, float>{}(3.0f)), 0.0f);
}

TEST(ModuleBase, DefaultsAndNames)
{
    VAV::CModuleBase unnamed(nullptr);
    EXPECT_STREQ(unnamed.GetName(), "<module>");
    VAV::CModuleBase named("capture");
    EXPECT_STREQ(named.GetName(), "capture");
    EXPECT_EQ(named.OnCreate(), 0);
    EXPECT_EQ(named.SetContext(nullptr), 0);
    EXPECT_EQ(named.InitModule(), 0);
    EXPECT_EQ(named.StartModule(), 0);
    EXPECT_EQ(named.StopModule(), 0);
    EXPECT_EQ(named.UninitModule(), 0);
    // The base class refuses a sink with -1, so a module that takes input from GetSink of another
    // must override SetSink.
    EXPECT_EQ(named.SetSink(0, SinkRecord{}), -1);

    // The base hands out a record with nothing bound, yet its delegates can still be called and
    // answer 0.
    SinkRecord sink = named.GetSink(0);
    for (bool bound :
         {sink.data.IsBound(), sink.format.IsBound(), sink.event.IsBound(), sink.spare.IsBound()}) {
        EXPECT_FALSE(bound);
    }
    EXPECT_EQ(sink.data.tag, VAV::kDelegateTag);
    EXPECT_EQ(sink.data(nullptr, 5), 0);
    EXPECT_EQ(sink.format(nullptr), 0);
    EXPECT_EQ(sink.event(nullptr, 0), 0);
}

TEST(ModuleBase, NullModuleDiscardsEverything)
{
    VAV::NullModule null;
    EXPECT_STREQ(null.GetName(), "null");
    EXPECT_EQ(null.SetSink(0, SinkRecord{}), 0);
    // Any port number is accepted, and the record passed last is the one StoredSink shows, now
    // with bound delegates.
    EXPECT_EQ(null.SetSink(7, null.GetSink(0)), 0);
    EXPECT_TRUE(null.StoredSink().data.IsBound());

    SinkRecord sink = null.GetSink(3);
    EXPECT_TRUE(sink.data.IsBound());
    EXPECT_TRUE(sink.format.IsBound());
    EXPECT_TRUE(sink.event.IsBound());
    EXPECT_FALSE(sink.spare.IsBound());
    // The records are opaque here; the null module never looks inside them.
    int dummy = 0;
    EXPECT_EQ(sink.data.Invoke(reinterpret_cast<VAV::IDataBuffer*>(&dummy), 1), 0);
    EXPECT_EQ(sink.format.Invoke(reinterpret_cast<VAV::AudioFormatRecord*>(&dummy)), 0);
    EXPECT_EQ(sink.event.Invoke(reinterpret_cast<VAV::EventRecord*>(&dummy), 2), 0);
}

// Two modules wired as the engine wires them, with a journal of life-cycle calls.
std::vector<std::string> g_journal;

// Receiver that records what arrives. It serves as the sink itself and as the base of the source,
// so both write to the journal in the same form.
class SinkModule : public VAV::CModuleBase {
public:
    explicit SinkModule(const char* name) : CModuleBase(name) {}
    // The record holds a pointer to this module, so the module must outlive whoever keeps the
    // record. A port other than 0 gets a default record with nothing bound.
    SinkRecord GetSink(int port) override
    {
        SinkRecord r;
        if (port == 0) {
            r.data = VAV::DataDelegate::Bind(this, &SinkModule::OnData);
            r.format = VAV::FormatDelegate::Bind(this, &SinkModule::OnFormat);
            r.event = VAV::EventDelegate::Bind(this, &SinkModule::OnEvent);
        }
        return r;
    }
    int InitModule() override { return Note("init"); }
    int StartModule() override { return Note("start"); }
    int StopModule() override { return Note("stop"); }
    int UninitModule() override { return Note("uninit"); }

    // Records stay opaque: the test passes tokens and checks they arrive unchanged.
    std::vector<std::pair<intptr_t, intptr_t>> frames;
    intptr_t lastFormat = 0;
    intptr_t lastEvent = 0;

private:
    int Note(const char* what)
    {
        g_journal.push_back(std::string(GetName()) + ":" + what);
        return 0;
    }
    int OnData(VAV::IDataBuffer* f, intptr_t word)
    {
        // The pointer is stored as a number and never dereferenced, which lets the test send
        // made-up values.
        frames.emplace_back(reinterpret_cast<intptr_t>(f), word);
        return 0;
    }
    int OnFormat(VAV::AudioFormatRecord* f)
    {
        lastFormat = reinterpret_cast<intptr_t>(f);
        return 0;
    }
    int OnEvent(VAV::EventRecord* e, intptr_t)
    {
        lastEvent = reinterpret_cast<intptr_t>(e);
        return 0;
    }
};

class SourceModule : public SinkModule {
public:
    using SinkModule::SinkModule;
    // Only port 0 exists. A refused call returns before the assignment, so the earlier wiring
    // stays in place.
    int SetSink(int port, SinkRecord record) override
    {
        if (port != 0) {
            return -1;
        }
        out_ = record;
        return 0;
    }
    void Push(intptr_t token, intptr_t word) { out_.data(reinterpret_cast<VAV::IDataBuffer*>(token), word); }
    SinkRecord out_;
};

TEST(ModuleBase, WiringAndLifeCycleInListOrder)
{
    g_journal.clear();
    SourceModule up("source");
    SinkModule down("sink");
    std::vector<VAV::CModuleBase*> modules{&up, &down};
    ASSERT_EQ(up.SetSink(0, down.GetSink(0)), 0);
    EXPECT_EQ(up.SetSink(1, down.GetSink(0)), -1);

    up.out_.format(reinterpret_cast<VAV::AudioFormatRecord*>(0x40));
    EXPECT_EQ(down.lastFormat, 0x40);
    up.out_.event(reinterpret_cast<VAV::EventRecord*>(0x80), 0);
    EXPECT_EQ(down.lastEvent, 0x80);
    // Tokens rise while words fall, from (16, 999) to (16000, 0), so a swapped argument, a lost
    // frame or a changed order would show in the comparison.
    for (intptr_t i = 1; i <= 1000; ++i) {
        up.Push(i * 16, 1000 - i);
    }
    ASSERT_EQ(down.frames.size(), 1000u);
    for (intptr_t i = 1; i <= 1000; ++i) {
        EXPECT_EQ(down.frames[i - 1], std::make_pair(i * 16, 1000 - i));
    }

    // Each phase finishes for both modules before the next begins, which gives the interleaved
    // journal expected below.
    for (auto* m : modules) m->InitModule();
    for (auto* m : modules) m->StartModule();
    for (auto* m : modules) m->StopModule();
    for (auto* m : modules) m->UninitModule();
    EXPECT_EQ(g_journal,
              (std::vector<std::string>{"source:init", "sink:init", "source:start", "sink:start",
                                        "source:stop", "sink:stop", "source:uninit", "sink:uninit"}));
}

}  // namespace
