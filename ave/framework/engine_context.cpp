// Engine context: ordered tick sinks and six service slots.
#include "ave/framework/engine_context.h"

#include <cstring>
#include <new>

#include "ave/framework/ave_log.h"

namespace VAV {

EngineContext::EngineContext() = default;

EngineContext::~EngineContext()
{
    // Gives back the references AddService took.
    for (IService*& s : services_) {
        if (s != nullptr) {
            s->Release();
            s = nullptr;
        }
    }
}

int EngineContext::AddTickSink(Delegate<> sink)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sinks_.push_back(sink);
    return static_cast<int>(sinks_.size());
}

int EngineContext::AddService(IService* service)
{
    if (service == nullptr) {
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Duplicates are not looked for: a service added twice takes two slots and two references.
    for (IService*& s : services_) {
        if (s == nullptr) {
            service->AddRef();
            s = service;
            return 0;
        }
    }
    return -1;
}

IService* EngineContext::FindService(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (IService* s : services_) {
        if (s != nullptr && std::strcmp(s->GetName(), name) == 0) {
            return s;
        }
    }
    return nullptr;
}

int EngineContext::RunTick()
{
    // The lock is held while the sinks run, so another thread that adds a sink or looks up a
    // service waits for the whole tick. The mutex is recursive, so a sink can call FindService
    // from this thread.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int count = static_cast<int>(sinks_.size());
    // The logged count starts at 0, so ticks before the first sink is added log nothing.
    if (count != loggedSinkCount_) {
        loggedSinkCount_ = count;
        AveLog("[INFO] context -- sink cnt %d\n", count);
    }
    for (const Delegate<>& sink : sinks_) {
        // Out of memory, a sink misses this tick, not the process: the next tick tries again.
        try {
            sink();
        } catch (const std::bad_alloc&) {}
    }
    return 0;
}

}  // namespace VAV
