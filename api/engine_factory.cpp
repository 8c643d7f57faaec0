/*
 * Hands out the engine's create and destroy functions, or a pair set in their place.
 */
#include "api/engine_factory.h"

#include <atomic>

namespace {

std::atomic<VAV::CAudioToolBox* (*)()> g_create{nullptr};
std::atomic<void (*)(VAV::CAudioToolBox*)> g_destroy{nullptr};

}  // namespace

EngineFactory CurrentEngineFactory()
{
    EngineFactory factory{g_create.load(), g_destroy.load()};
    // A half-set pair is replaced whole, not patched with one default function.
    if (factory.create == nullptr || factory.destroy == nullptr) {
        factory = EngineFactory{&::CreateInstance, &::DestroyInstance};
    }
    return factory;
}

void SetEngineFactoryForTest(EngineFactory factory)
{
    g_create.store(factory.create);
    g_destroy.store(factory.destroy);
}
