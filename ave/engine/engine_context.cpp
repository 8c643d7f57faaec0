// Engine context: service slots and the render tick fan-out.
#include "ave/engine/engine_context.h"

#include <cstring>

#include "ave/framework/ave_log.h"

namespace VAV {

// Keeps services in a fixed array searched by name and fans each tick out to the sinks, with no
// lock on either, so both must be filled before lookups and ticks begin.
EngineContext::EngineContext()
{
    tickSinks_.reserve(4);
}

EngineContext::~EngineContext()
{
    for (IService*& slot : services_) {
        ClearRef(slot);
    }
}

void EngineContext::AddTickSink(Delegate<> sink)
{
    tickSinks_.push_back(sink);
}

void EngineContext::AddService(IService* service)
{
    if (service == nullptr) {
        return;
    }
    for (IService*& slot : services_) {
        if (slot == nullptr) {
            AssignRef(slot, service);
            return;
        }
    }
}

IService* EngineContext::FindService(const char* name) const
{
    if (name == nullptr) {
        return nullptr;
    }
    for (IService* s : services_) {
        if (s != nullptr && std::strcmp(s->GetName(), name) == 0) {
            // No reference is taken for the caller, who may rely on the pointer only while the
            // context holds the service.
            return s;
        }
    }
    return nullptr;
}

Delegate<> EngineContext::GetTickDelegate()
{
    return Delegate<>::Bind(this, &EngineContext::Tick);
}

int EngineContext::Tick()
{
    const int count = static_cast<int>(tickSinks_.size());
    // The logged count starts at 0, so with two sinks the first tick logs 2 and later ones stay
    // silent until the number changes.
    if (loggedSinkCount_.load(std::memory_order_relaxed) != count) {
        loggedSinkCount_.store(count, std::memory_order_relaxed);
        AveLog("[INFO] context -- sink cnt %d\n", count);
    }
    for (const Delegate<>& sink : tickSinks_) {
        sink();
    }
    tickHook1();
    tickHook2();
    return 0;
}

}  // namespace VAV
