// Intrusive reference counting. Whoever stores a pointer to a counted object holds one
// reference and releases it when it lets go; a new object is held by nobody until its creator
// takes the first reference.
#pragma once

#include <atomic>

namespace VAV {

class CRefObj {
public:
    virtual ~CRefObj() = default;

    // Both return the new count; they may be called from any thread.
    virtual int AddRef() { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The last release destroys the object (pooled objects go back to their pool instead).
    virtual int Release()
    {
        const int left = DropRef();
        if (left == 0) {
            delete this;  // the count owns the object
        }
        return left;
    }

    int RefCount() const { return refCount_.load(std::memory_order_acquire); }

    CRefObj(const CRefObj&) = delete;
    CRefObj& operator=(const CRefObj&) = delete;

protected:
    CRefObj() = default;
    // Decrements without acting on zero; acquire-release so the last holder sees every write.
    int DropRef() { return refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

private:
    std::atomic<int> refCount_{0};
};

// Replaces *slot with obj: takes the new reference before dropping the old one, so assigning
// an object to the slot that already holds it keeps the count unchanged overall.
template <typename T>
inline void AssignRef(T*& slot, T* obj)
{
    if (obj != nullptr) {
        obj->AddRef();
    }
    T* old = slot;
    slot = obj;
    if (old != nullptr) {
        old->Release();
    }
}

// Clears the slot before releasing what it held.
template <typename T>
inline void ClearRef(T*& slot)
{
    T* old = slot;
    slot = nullptr;
    if (old != nullptr) {
        old->Release();
    }
}

}  // namespace VAV
