/*
 * Gives each numeric id its own pthread key, kept in an array sorted by id. Setting a value
 * creates the key when the id is new, while reading one only looks it up, so a read uses up no
 * slot. The registry mutex covers the array alone; the values are per thread and need no lock.
 */
#include "base/base_tls.h"

#include <cerrno>
#include <new>

#include "base/no_destructor.h"

namespace {
// Made by a static initialiser, before any thread of the library exists.
[[maybe_unused]] TlsRegistry& g_registry = TlsRegistry::Instance();
}  // namespace

// If the allocation fails, capacity_ is 0 and TlsSetValue reports ENOMEM for every id. The entries
// start uninitialised; only the first count_ are valid.
TlsRegistry::TlsRegistry(uint32_t capacity)
    : entries_(new (std::nothrow) Entry[capacity]), capacity_(entries_ != nullptr ? capacity : 0)
{}

TlsRegistry::~TlsRegistry()
{
    for (uint32_t i = 0; i < count_; ++i) {
        pthread_key_delete(entries_[i].key);
    }
}

TlsRegistry& TlsRegistry::Instance()
{
    // Never destroyed: threads may still read their values while the process exits.
    static NoDestructor<TlsRegistry> registry;
    return *registry;
}

uint32_t TlsRegistry::Count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

// The caller holds mutex_. With ids 2, 5 and 9, looking for 5 gives 1, 6 gives 2 and 10 gives 3,
// which is also where a new id belongs.
uint32_t TlsRegistry::LowerBound(uint32_t id) const
{
    uint32_t lo = 0;
    uint32_t hi = count_;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (entries_[mid].id < id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

bool TlsGetKey(TlsRegistry& registry, uint32_t id, pthread_key_t* key)
{
    // Held across search and insertion, so two threads asking for the same new id get the same
    // key.
    std::lock_guard<std::mutex> lock(registry.mutex_);
    uint32_t at = registry.LowerBound(id);
    if (at < registry.count_ && registry.entries_[at].id == id) {
        *key = registry.entries_[at].key;
        return true;
    }
    if (registry.count_ >= registry.capacity_) {
        return false;
    }
    pthread_key_t created;
    // No destructor is registered, so a value left at thread exit is not freed; it stays its
    // owner's.
    if (pthread_key_create(&created, nullptr) != 0) {
        return false;
    }
    // Moves entries from the end backwards, so none is overwritten before it is copied and the
    // order LowerBound needs is kept.
    for (uint32_t i = registry.count_; i > at; --i) {
        registry.entries_[i] = registry.entries_[i - 1];
    }
    registry.entries_[at] = {id, created};
    ++registry.count_;
    *key = created;
    return true;
}

bool TlsFindKey(TlsRegistry& registry, uint32_t id, pthread_key_t* key)
{
    std::lock_guard<std::mutex> lock(registry.mutex_);
    uint32_t at = registry.LowerBound(id);
    if (at < registry.count_ && registry.entries_[at].id == id) {
        *key = registry.entries_[at].key;
        return true;
    }
    return false;
}

int TlsSetValue(uint32_t id, void* value)
{
    pthread_key_t key;
    if (!TlsGetKey(TlsRegistry::Instance(), id, &key)) {
        errno = ENOMEM;
        return ENOMEM;
    }
    return pthread_setspecific(key, value);
}

void* TlsGetValue(uint32_t id)
{
    pthread_key_t key;
    if (!TlsFindKey(TlsRegistry::Instance(), id, &key)) {
        return nullptr;
    }
    return pthread_getspecific(key);
}
