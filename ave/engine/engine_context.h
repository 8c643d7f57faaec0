// What every engine module gets through SetContext: the engine's named services (looked up by
// name, e.g. "AppState") and the render tick. The device calls the tick delegate on every render
// tick; the tick runs the tick sinks (the play channel's) in the order they were added.
//
// Contract: services and tick sinks are added while the engine is being built, on the thread
// that creates it; lookups and ticks may then run on any thread. The context holds one
// reference to each service and releases them when it is destroyed.
#pragma once

#include <atomic>
#include <vector>

#include "ave/framework/delegate.h"
#include "ave/framework/service.h"

namespace VAV {

class EngineContext {
public:
    static constexpr int kServiceSlots = 6;

    EngineContext();
    ~EngineContext();
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    void AddTickSink(Delegate<> sink);
    // Fills the first empty slot and takes a reference; with all slots full nothing changes.
    void AddService(IService* service);
    // First service whose name matches byte for byte; null when none does.
    IService* FindService(const char* name) const;
    // A delegate without arguments that runs Tick.
    Delegate<> GetTickDelegate();

    int Tick();
    int TickSinkCount() const { return static_cast<int>(tickSinks_.size()); }

    // The two further hooks run after the tick sinks; unbound they do nothing.
    Delegate<> tickHook1;
    Delegate<> tickHook2;

private:
    std::vector<Delegate<>> tickSinks_;
    std::atomic<int> loggedSinkCount_{0};
    IService* services_[kServiceSlots] = {};
};

}  // namespace VAV
