/*
 * Exercises the app state service, the event tracer with its audio, video and socket processors,
 * and the engine context's render tick. Events go in through Tracer::Send, the processors answer
 * through delegates bound to one Reports object, and a test compares what arrived and then clears
 * it. Channel state lives on between sends, so the order of the sends is part of what a test
 * checks. ScopedConfig has to be set up before the tracer it is meant for.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "ave/framework/app_state_service.h"
#include "ave/framework/config_store.h"
#include "ave/framework/engine_context.h"
#include "ave/framework/event_tracer.h"
#include "tests/support/log_capture.h"

using VAV::AppStateObserver;
using VAV::AppStateService;
using VAV::CEventTracer;
using VAV::TraceEvent;

namespace {

// Stands for a client of the state service. Values are widened to int so that a failed check
// prints numbers, not characters.
struct Observer {
    std::vector<int> seen;
    int OnState(uint8_t s)
    {
        seen.push_back(s);
        return 0;
    }
    int Other(uint8_t) { return 0; }
};

using Report = std::tuple<int, int, int>;

// Collects (source kind, code, channel) reports in arrival order.
struct Reports {
    std::vector<Report> got;
    int On(int kind, int code, int channel)
    {
        got.emplace_back(kind, code, channel);
        return 0;
    }
};

// Sets configuration keys for one test and puts the defaults back afterwards.
struct ScopedConfig {
    // Takes key=value strings. The destructor restores three keys only, so a test that sets
    // another would leave it changed for later tests.
    explicit ScopedConfig(std::vector<std::string> pairs)
    {
        for (auto& p : pairs) {
            SetEngineConfig(p.c_str());
        }
    }
    ~ScopedConfig()
    {
        SetEngineConfig("max_channels=6");
        SetEngineConfig("jitter_break_version=1");
        SetEngineConfig("net_first_frame_version=0");
    }
};

// Owns one reference to a tracer whose three processors report into the same list, so the order
// between them shows. The delegates keep the address of reports and the destructor releases the
// tracer, so an instance must not be copied or moved.
struct Tracer {
    CEventTracer* tracer = new CEventTracer();
    Reports reports;
    Tracer()
    {
        tracer->AddRef();
        auto d = VAV::TraceReportDelegate::Bind(&reports, &Reports::On);
        tracer->Video().report = d;
        tracer->Audio().report = d;
        tracer->Socket().report = d;
    }
    ~Tracer() { tracer->Release(); }
    void Send(int type, int channel)
    {
        // The event lives on the stack for this call only. The tests read reports as soon as Send
        // returns, so processors have to report within the call.
        TraceEvent e{type, channel};
        tracer->OnTraceEvent(&e);
    }
};

}  // namespace

TEST(AppStateService, HoldsAtMostFiftyObserversAndRemovesEveryCopy)
{
    auto* service = new AppStateService();
    service->AddRef();
    EXPECT_STREQ(service->GetName(), "AppState");
    EXPECT_EQ(service->GetState(), 0);

    Observer a;
    Observer b;
    const auto da = AppStateObserver::Bind(&a, &Observer::OnState);
    const auto db = AppStateObserver::Bind(&b, &Observer::OnState);
    const auto daOther = AppStateObserver::Bind(&a, &Observer::Other);
    service->AddObserver(da);
    service->AddObserver(db);
    service->AddObserver(da);
    service->AddObserver(daOther);
    // Four entries are in already, so 46 of these 60 fit. With the earlier one that makes 47
    // copies of db, and removing them leaves da twice and daOther once.
    for (int i = 0; i < 60; ++i) {
        service->AddObserver(db);
    }
    EXPECT_EQ(service->GetObserverCount(), 50);  // the rest were ignored

    EXPECT_EQ(service->RemoveObserver(db), 3);  // 47 copies of b gone, even adjacent ones
    service->SetState(1);
    EXPECT_EQ(service->GetState(), 1);
    // da is registered twice and so is called twice for one state change; duplicates are not
    // merged.
    EXPECT_EQ(a.seen, (std::vector<int>{1, 1}));
    EXPECT_TRUE(b.seen.empty());
    EXPECT_EQ(service->RemoveObserver(da), 1);  // only the other member of a is left
    EXPECT_EQ(service->RemoveObserver(daOther), 0);
    EXPECT_EQ(service->Release(), 0);  // freed (ASan)
}

TEST(EventTracer, AudioProcessorScripts)
{
    // One event and what it must cause. An empty reports list means that nothing may be reported,
    // while a null log means that the log is not looked at.
    struct Step {
        int type;
        std::vector<Report> reports;
        const char* log;  // expected line, or null
    };
    struct Script {
        const char* name;
        std::vector<std::string> config;
        int channel;
        // Steps build on each other. In the first script type 10 opens a break and reports {4, 1,
        // 2}: source 4 for audio, code 1 for begin, channel 2. The first type 11 closes it with
        // code 2; the second finds no open break and reports nothing.
        std::vector<Step> steps;
    } scripts[] = {
        {"break begins and ends",
         {},
         2,
         {{10, {{4, 1, 2}}, "[INFO] Jitter -- stream unmute, set BREAK_BEGIN.\n"},
          {11, {{4, 2, 2}}, "[INFO] Jitter -- stream unmute, set BREAK_END.\n"},
          {11, {}, nullptr}}},
        {"first frame once",
         {},
         1,
         {{16, {{4, 0, 1}}, nullptr}, {16, {}, nullptr}, {0, {}, nullptr}, {16, {{4, 0, 1}}, nullptr}}},
        {"inactive stream cancels a break",
         {},
         0,
         {{10, {{4, 1, 0}}, nullptr},
          {20, {{4, 3, 0}}, "[INFO] Jitter -- stream mute, break cancel.\n"},
          {10, {{4, 1, 0}}, nullptr}}},  // the mask is still 7: a new break may begin
        {"no cancellation with version 0",
         {"jitter_break_version=0"},
         3,
         {{10, {{4, 1, 3}}, nullptr},
          {20, {}, "[INFO] Jitter -- stream inactive, stop break event.\n"},
          {1, {{4, 2, 3}}, "[INFO] Jitter -- PULL_STREAM_END, break end.\n"}}},
        {"type 17", {}, 5, {{17, {{4, 4, 5}}, nullptr}}},
        {"mic close while muted keeps the stream",
         {},
         0,
         {{6, {}, "[INFO] Jitter -- mic open & stream active!\n"},
          {10, {{4, 1, 0}}, nullptr},
          {22, {}, nullptr},
          {7, {}, "[INFO] Jitter -- mic close, stream is 8.\n"},
          {23, {}, nullptr},
          {7, {{4, 3, 0}}, "[INFO] Jitter -- mic close & stream mute, break cancel.\n"}}},
        {"remote stream end",
         {},
         4,
         {{10, {{4, 1, 4}}, nullptr},
          {3, {{4, 3, 4}}, "[INFO] Jitter -- remote STREAM_END, break cancel.\n"}}},
        {"first frame waits for a full mask",
         {"net_first_frame_version=1"},
         0,
         {{15, {}, nullptr}, {16, {}, nullptr}, {14, {}, nullptr}, {16, {{4, 0, 0}}, nullptr}}},
    };
    for (auto& script : scripts) {
        SCOPED_TRACE(script.name);
        ScopedConfig config(script.config);
        qeptest::LogCapture log;
        // A new tracer for each script, built after its configuration is set, so no break or mask
        // carries over from the script before.
        Tracer t;
        for (auto& step : script.steps) {
            SCOPED_TRACE(step.type);
            t.reports.got.clear();
            log.Clear();
            if (step.type == 22 || step.type == 23) {
                // The tracer routes mute changes nowhere; they reach the processor directly.
                TraceEvent e{step.type, script.channel};
                t.tracer->Audio().OnTraceEvent(&e);
            } else {
                t.Send(step.type, script.channel);
            }
            EXPECT_EQ(t.reports.got, step.reports);
            if (step.log != nullptr) {
                EXPECT_EQ(log.Count(step.log), 1u);
            }
        }
    }
}

TEST(EventTracer, VideoAndSocketProcessors)
{
    Tracer t;
    // Source 3 is video; its code 2 is a break that begins, 4 one that ends and 16 one that is
    // cancelled.
    t.Send(8, 1);
    EXPECT_EQ(t.reports.got, (std::vector<Report>{{3, 2, 1}}));
    t.reports.got.clear();
    t.Send(1, 1);  // type 1 reaches video (break ends) and then audio (no break there)
    EXPECT_EQ(t.reports.got, (std::vector<Report>{{3, 4, 1}}));
    t.reports.got.clear();

    t.Send(3, 0);  // clears mask value 1
    t.Send(8, 0);
    EXPECT_TRUE(t.reports.got.empty());
    t.Send(2, 0);
    t.Send(8, 0);
    EXPECT_EQ(t.reports.got, (std::vector<Report>{{3, 2, 0}}));
    t.reports.got.clear();
    t.Send(5, 0);  // cancellable: break cancelled, mask value 2 cleared
    EXPECT_EQ(t.reports.got, (std::vector<Report>{{3, 16, 0}}));
    t.reports.got.clear();
    t.Send(8, 0);
    EXPECT_TRUE(t.reports.got.empty());
    // Type 0 fills the mask again after the cancellation, which type 8 shows by beginning a new
    // break.
    t.Send(0, 0);
    t.Send(8, 0);
    EXPECT_EQ(t.reports.got, (std::vector<Report>{{3, 2, 0}}));
    t.reports.got.clear();

    // Source 5 is the socket processor: type 18 gives code 0 and type 19 gives code 1, in that
    // order.
    t.Send(18, 4);
    t.Send(19, 4);
    EXPECT_EQ(t.reports.got, (std::vector<Report>{{5, 0, 4}, {5, 1, 4}}));
}

TEST(EventTracer, RoutesByTypeInSubscriptionOrder)
{
    Tracer t;
    EXPECT_STREQ(t.tracer->GetName(), "EventTrace");
    EXPECT_EQ(t.tracer->Video().ChannelCount(), 6);  // max_channels defaults to 6
    // Type 0 resets both; a break then begins on video (8) and audio (10); type 1 ends both,
    // video first.
    t.Send(8, 0);
    t.Send(10, 0);
    t.reports.got.clear();
    t.Send(1, 0);
    EXPECT_EQ(t.reports.got, (std::vector<Report>{{3, 4, 0}, {4, 2, 0}}));
    t.reports.got.clear();

    // 22 and 23 reach no processor: the mute mark stays clear.
    t.Send(22, 0);
    EXPECT_EQ(t.tracer->Audio().Channel(0)->muteMark, 0);
    EXPECT_TRUE(t.reports.got.empty());
}

TEST(EventTracer, ChannelsAndTypesOutsideTheTablesAreIgnored)
{
    ScopedConfig config({"max_channels=2"});
    Tracer t;
    EXPECT_EQ(t.tracer->Audio().ChannelCount(), 2);
    // Channel 1 is the last valid one; the loop below starts at 2, the first index past the end.
    t.Send(10, 1);
    EXPECT_EQ(t.reports.got, (std::vector<Report>{{4, 1, 1}}));
    t.reports.got.clear();
    for (int channel : {2, 5, -1, 1 << 30}) {
        t.Send(10, channel);
        t.Send(8, channel);
    }
    for (int type : {24, 30, -1, -1000}) {
        t.Send(type, 0);
    }
    EXPECT_TRUE(t.reports.got.empty());

    // An unusable count gives a tracer with no channels at all, not the default of 6, and events
    // sent to it are dropped. The destructor of config puts max_channels back.
    for (const char* bad : {"max_channels=0", "max_channels=-3", "max_channels=2147483647"}) {
        SCOPED_TRACE(bad);
        SetEngineConfig(bad);
        Tracer empty;
        EXPECT_EQ(empty.tracer->Audio().ChannelCount(), 0);
        empty.Send(10, 0);
        EXPECT_TRUE(empty.reports.got.empty());
    }
}

TEST(EventTracer, UnboundReportsStillChangeState)
{
    auto* tracer = new CEventTracer();
    tracer->AddRef();
    TraceEvent e{10, 0};
    tracer->OnTraceEvent(&e);
    // The break is recorded although nobody was told of it: tracking state does not depend on a
    // bound delegate.
    EXPECT_EQ(tracer->Audio().Channel(0)->breakMark, 1);
    EXPECT_EQ(tracer->Release(), 0);
}

namespace {

struct TickCounter {
    int ticks = 0;
    int Tick() { return ++ticks; }
};

}  // namespace

// The render tick logs the number of tick sinks once each time it changes, and runs every sink.
TEST(EngineContext, TickLogsTheSinkCountWhenItChanges)
{
    qeptest::LogCapture log;
    VAV::EngineContext context;
    TickCounter a, b;
    context.RunTick();
    EXPECT_EQ(0u, log.Count("[INFO] context -- sink cnt")) << "no sinks: the count last logged is 0";
    context.AddTickSink(VAV::Delegate<>::Bind(&a, &TickCounter::Tick));
    context.RunTick();
    context.RunTick();
    EXPECT_EQ(1u, log.Count("[INFO] context -- sink cnt 1\n"));
    context.AddTickSink(VAV::Delegate<>::Bind(&b, &TickCounter::Tick));
    context.RunTick();
    context.RunTick();
    EXPECT_EQ(1u, log.Count("[INFO] context -- sink cnt 2\n"));
    // The prefix matches any count, so two lines in all means that the repeated ticks logged
    // nothing.
    EXPECT_EQ(2u, log.Count("[INFO] context -- sink cnt"));
    // Of the five ticks, a was there for the last four and b for the last two.
    EXPECT_EQ(4, a.ticks);
    EXPECT_EQ(2, b.ticks);
}
