// Process-wide table mapping numeric ids to thread-local keys. Keys are created on first use
// and never deleted.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <mutex>

constexpr uint32_t TLS_THREAD_NAME = 0x80000000u;
constexpr uint32_t TLS_THREAD_HANDLE = 0x80000001u;
constexpr uint32_t TLS_CURRENT_TASK = 0x80000002u;

constexpr uint32_t kTlsRegistryCapacity = 1024;

class TlsRegistry {
public:
    explicit TlsRegistry(uint32_t capacity = kTlsRegistryCapacity);
    TlsRegistry(const TlsRegistry&) = delete;
    TlsRegistry& operator=(const TlsRegistry&) = delete;
    ~TlsRegistry();

    // The process registry, made before any thread of the library starts.
    static TlsRegistry& Instance();

    uint32_t Count();

private:
    friend bool TlsGetKey(TlsRegistry& registry, uint32_t id, pthread_key_t* key);
    friend bool TlsFindKey(TlsRegistry& registry, uint32_t id, pthread_key_t* key);

    struct Entry {
        uint32_t id;
        pthread_key_t key;
    };
    // Index of the first entry whose id is not below id.
    uint32_t LowerBound(uint32_t id) const;

    std::unique_ptr<Entry[]> entries_;
    uint32_t count_ = 0;
    uint32_t capacity_;
    std::mutex mutex_;
};

// The key of id, created when the id is new. False when the table is full or no key can be made.
bool TlsGetKey(TlsRegistry& registry, uint32_t id, pthread_key_t* key);
// The key of id when one exists; never creates one.
bool TlsFindKey(TlsRegistry& registry, uint32_t id, pthread_key_t* key);

// 0, or the platform error; 12 (ENOMEM, also in errno) when no key can be had.
int TlsSetValue(uint32_t id, void* value);
// The calling thread's value of id; null when it has none or the id has no key.
void* TlsGetValue(uint32_t id);
