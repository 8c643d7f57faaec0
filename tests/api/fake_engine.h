// A scripted engine for the wrapper's tests: records every call, answers with scripted
// results, and raises listener events from a thread of its own when the test says so, the way
// the real engine calls its listener from its threads. Installed through the engine factory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/engine_factory.h"
#include "ave/engine/audio_tool_box.h"

namespace qeptest {

class FakeEngine : public VAV::CAudioToolBox {
public:
    using Notify = VAV::CAudioToolBox::IStreamNotify;

    int32_t Init() override { return Answer("Init"); }
    int32_t Uninit() override { return Answer("Uninit"); }
    int32_t Start() override { return Answer("Start"); }
    // Reports, as the engine's stop does, the ends of what it ran: the events given to OnStop.
    int32_t Stop() override
    {
        const int32_t result = Answer("Stop");
        std::function<void(Notify*)> events;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events.swap(on_stop_);
        }
        if (events) Emit(events);
        return result;
    }
    int32_t StartRecord(const char* path, const VAV::RecordFormat* format, uint32_t max_duration_ms,
                        uint32_t interval_ms) override
    {
        // An empty path has no file name: the engine's bad-argument code.
        const int32_t fallback = (path == nullptr || path[0] == '\0') ? -10 : 0;
        return Answer("StartRecord(" + std::string(path != nullptr ? path : "<null>") + "," +
                          std::to_string(format->channels) + "," + std::to_string(format->declaredBitrate) +
                          "," + std::to_string(max_duration_ms) + "," + std::to_string(interval_ms) + ")",
                      "StartRecord", fallback);
    }
    int32_t StopRecord(bool is_cancel) override
    {
        return Answer(std::string("StopRecord(") + (is_cancel ? "true" : "false") + ")", "StopRecord");
    }
    int32_t StartPlay(const char* path, int32_t begin_ms, uint32_t interval_ms) override
    {
        return Answer("StartPlay(" + std::string(path != nullptr ? path : "<null>") + "," +
                          std::to_string(begin_ms) + "," + std::to_string(interval_ms) + ")",
                      "StartPlay");
    }
    int32_t StopPlay() override { return Answer("StopPlay"); }
    int32_t EnableNS(int32_t on) override
    {
        return Answer("EnableNS(" + std::to_string(on) + ")", "EnableNS");
    }
    int32_t SetNSMode(uint32_t mode) override
    {
        // As the engine: above 4 out of range, 3 and 4 refused by the noise suppressor.
        return Answer("SetNSMode(" + std::to_string(mode) + ")", "SetNSMode",
                      mode > 4   ? -1
                      : mode > 2 ? -10
                                 : 0);
    }
    int32_t EnableAGC(int32_t on) override
    {
        return Answer("EnableAGC(" + std::to_string(on) + ")", "EnableAGC");
    }
    int32_t SetSpeakerphoneOn(bool on) override
    {
        return Answer(std::string("SetSpeakerphoneOn(") + (on ? "true" : "false") + ")", "SetSpeakerphoneOn");
    }
    int32_t StartDecode(const char* path, const VAV::DecodeFormat* format, uint32_t channel) override
    {
        const int32_t fallback = (path == nullptr || path[0] == '\0' || channel >= 1) ? -10 : 0;
        return Answer("StartDecode(" + std::string(path != nullptr ? path : "<null>") + "," +
                          std::to_string(format->periodMs) + "," + std::to_string(format->channels) + "," +
                          std::to_string(format->sampleRate) + "," + std::to_string(channel) + ")",
                      "StartDecode", fallback);
    }
    int32_t StopDecode(int32_t channel) override
    {
        return Answer("StopDecode(" + std::to_string(channel) + ")", "StopDecode");
    }
    int32_t SetNotify(Notify* notify) override
    {
        Answer(notify != nullptr ? "SetNotify(listener)" : "SetNotify(null)", "SetNotify");
        if (notify == nullptr) return -10;
        std::lock_guard<std::mutex> lock(mutex_);
        notify_ = notify;
        return 0;
    }
    int32_t LogCaptureState() override { return 0; }
    int32_t LogRenderState() override { return 0; }

    // The next call of `op` answers `result` (queued answers first, then the default).
    void Script(const std::string& op, int32_t result)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scripted_[op].push_back(result);
    }
    // Every later call of `op` answers `result` unless a scripted answer is queued.
    void SetDefault(const std::string& op, int32_t result)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        defaults_[op] = result;
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void ClearCalls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    // Calls whose text starts with `prefix`.
    std::vector<std::string> CallsOf(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const auto& c : Calls()) {
            if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
        }
        return out;
    }
    // Events the next Stop raises before it returns.
    void OnStop(std::function<void(Notify*)> events)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        on_stop_ = std::move(events);
    }
    // Raises listener events on a thread of the engine's own and waits until it returned.
    void Emit(const std::function<void(Notify*)>& events)
    {
        Notify* notify;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            notify = notify_;
        }
        if (notify == nullptr) return;
        std::thread t([&] {
            pthread_setname_np(pthread_self(), "fake_engine");
            events(notify);
        });
        t.join();
    }

private:
    int32_t Answer(const std::string& call, const std::string& op = std::string(), int32_t fallback = 0)
    {
        const std::string key = op.empty() ? call : op;
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
        auto s = scripted_.find(key);
        if (s != scripted_.end() && !s->second.empty()) {
            int32_t r = s->second.front();
            s->second.pop_front();
            return r;
        }
        auto d = defaults_.find(key);
        return d != defaults_.end() ? d->second : fallback;
    }

    std::mutex mutex_;
    Notify* notify_ = nullptr;
    std::vector<std::string> calls_;
    std::map<std::string, std::deque<int32_t>> scripted_;
    std::map<std::string, int32_t> defaults_;
    std::function<void(Notify*)> on_stop_;
};

// Engines handed out by the factory, in creation order; destroyed ones are kept (marked) so
// tests can read their calls afterwards.
struct FakeEngineRegistry {
    std::mutex mutex;
    std::vector<FakeEngine*> created;
    std::vector<FakeEngine*> destroyed;
    // Answers scripted for the next engine before it exists.
    std::function<void(FakeEngine*)> prepare;

    static FakeEngineRegistry& Get()
    {
        static FakeEngineRegistry* registry = new FakeEngineRegistry();
        return *registry;
    }
    static VAV::CAudioToolBox* Create()
    {
        auto* engine = new FakeEngine();
        FakeEngineRegistry& r = Get();
        std::function<void(FakeEngine*)> prepare;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.created.push_back(engine);
            prepare = r.prepare;
        }
        if (prepare) prepare(engine);
        return engine;
    }
    // The object stays allocated (leaked on purpose) so that the test can inspect it.
    static void Destroy(VAV::CAudioToolBox* engine)
    {
        FakeEngineRegistry& r = Get();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.destroyed.push_back(static_cast<FakeEngine*>(engine));
    }
    FakeEngine* Latest()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return created.empty() ? nullptr : created.back();
    }
    size_t CreatedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return created.size();
    }
    bool IsDestroyed(FakeEngine* engine)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto* e : destroyed) {
            if (e == engine) return true;
        }
        return false;
    }
};

inline void InstallFakeEngineFactory()
{
    SetEngineFactoryForTest(EngineFactory{&FakeEngineRegistry::Create, &FakeEngineRegistry::Destroy});
}

}  // namespace qeptest
