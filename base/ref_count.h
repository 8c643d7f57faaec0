// Intrusive reference counting shared by task threads, task arguments and guards.
#pragma once

#include <atomic>
#include <cstdint>

class CRefCount {
public:
    virtual ~CRefCount() = default;
    virtual int32_t AddRef() = 0;
    // True when this call dropped the last reference and deleted the object.
    virtual bool Release() = 0;
    virtual void* GetObject() = 0;
    virtual bool IsValid() = 0;
};

// Starts with one reference, owned by whoever created it.
class CRefCountSafe : public CRefCount {
public:
    CRefCountSafe() = default;
    CRefCountSafe(const CRefCountSafe&) = delete;
    CRefCountSafe& operator=(const CRefCountSafe&) = delete;

    int32_t AddRef() override;
    bool Release() override;
    void* GetObject() override { return this; }
    bool IsValid() override { return true; }

    int32_t RefCount() const { return count_.load(std::memory_order_acquire); }

private:
    std::atomic<int32_t> count_{1};
};

// Tells queued work whether its owner still lives. The owner calls Invalidate before it goes;
// tasks holding a reference then skip their call.
class TaskGuard : public CRefCountSafe {
public:
    bool IsValid() override { return valid_.load(std::memory_order_acquire); }
    void Invalidate() { valid_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> valid_{true};
};
