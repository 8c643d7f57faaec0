// What the engine hands every module through SetContext: the tick sinks that the device's
// render thread runs once per render tick, and up to six named services.
#pragma once

#include <mutex>
#include <vector>

#include "ave/framework/delegate.h"
#include "ave/framework/service.h"

namespace VAV {

constexpr int kEngineContextServices = 6;

class EngineContext {
public:
    EngineContext();
    ~EngineContext();
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    // Appends a tick sink (kept in order of addition). Returns the sink count.
    int AddTickSink(Delegate<> sink);
    // Puts the service into the first empty slot and takes a reference; with all six slots
    // full nothing changes. Returns 0, or -1 when full or null.
    int AddService(IService* service);
    // The first service of that name, or null. No reference is taken.
    IService* FindService(const char* name);
    // A delegate that runs RunTick: what the device calls on every render tick.
    Delegate<> GetTickDelegate() { return Delegate<>::Bind(this, &EngineContext::RunTick); }
    // Runs every tick sink once, in order of addition; logs the sink count whenever it differs
    // from the count last logged. Returns 0.
    int RunTick();

private:
    std::recursive_mutex mutex_;
    std::vector<Delegate<>> sinks_;
    int loggedSinkCount_ = 0;
    IService* services_[kEngineContextServices] = {};
};

}  // namespace VAV
