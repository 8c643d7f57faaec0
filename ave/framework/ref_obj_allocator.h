// Pool of reference-counted objects: the last Release of a pooled object puts it back on the
// pool's free list instead of deleting it. Every object in use holds a reference on its
// allocator, so an allocator lives until its owner has let go and every object is back.
#pragma once

#include <mutex>

#include "ave/framework/generic_queue.h"
#include "ave/framework/ref_obj.h"

namespace VAV {

// T derives from CRefObj, is default-constructible and has OnReturnToPool(), called when
// the last reference goes. The second parameter is unused (false everywhere).
template <typename T, bool kReserved = false>
class CGenericRefObjAllocator : public CRefObj {
public:
    using NodeDelegate = Delegate<T*>;

    class Node final : public T, public GenericQueue::CNodeBase {
    public:
        int Release() override
        {
            const int left = this->DropRef();
            if (left != 0) {
                return left;
            }
            this->OnReturnToPool();
            CGenericRefObjAllocator* owner = owner_;
            owner_ = nullptr;
            if (owner == nullptr) {  // never handed out by an allocator: the count owns it
                delete this;
                return 0;
            }
            owner->Return(this);
            owner->Release();
            return 0;
        }

    private:
        friend class CGenericRefObjAllocator;
        CGenericRefObjAllocator* owner_ = nullptr;
    };

    // Makes an allocator with one object preallocated and stores it, with one reference,
    // in *out (releasing what *out held). Returns 0, or -1 when memory runs out.
    static int Create(CGenericRefObjAllocator** out, NodeDelegate onCreate = NodeDelegate(),
                      NodeDelegate onRelease = NodeDelegate())
    {
        if (out == nullptr) {
            return -1;
        }
        auto* allocator = new (std::nothrow) CGenericRefObjAllocator();  // *out's reference owns it
        if (allocator == nullptr) {
            AveLog("[ERROR] obj pool: failed to allocate object [allocated=%d]\n", 0);
            return -1;
        }
        allocator->pool_.onCreate = onCreate;
        allocator->pool_.onRelease = onRelease;
        {
            std::lock_guard<std::recursive_mutex> lock(allocator->mutex_);
            allocator->pool_.Preallocate(1);
        }
        AssignRef(*out, allocator);
        return 0;
    }

    // A free object or a new one, with a count of 0 and its owner set to this allocator; the
    // caller holds Mutex() and takes the first reference. Null when memory runs out.
    T* Get()
    {
        Node* node = pool_.Get();
        if (node == nullptr) {
            return nullptr;
        }
        AssignRef(node->owner_, this);
        return node;
    }

    // Get under the mutex, with the caller's reference already taken.
    T* Acquire()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        T* obj = Get();
        if (obj != nullptr) {
            obj->AddRef();
        }
        return obj;
    }

    std::recursive_mutex& Mutex() { return mutex_; }

    // Destroys every idle object, so that objects are created on demand from now on.
    void DestroyIdle()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        pool_.Clear();
    }

    // Destroys idle objects until at most `keep` are left: the pool grows to the most objects
    // ever in use at once, which a stalled consumer can make far more than it needs again.
    void TrimIdle(int keep)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        pool_.Trim(keep);
    }

    void SetDelegates(NodeDelegate onCreate, NodeDelegate onRelease)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        pool_.onCreate = onCreate;
        pool_.onRelease = onRelease;
    }

    int FreeCount()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return pool_.FreeCount();
    }
    int CreatedCount()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return pool_.CreatedCount();
    }

private:
    CGenericRefObjAllocator() = default;
    ~CGenericRefObjAllocator() override = default;  // the pool destroys the idle objects

    void Return(Node* node)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        pool_.Put(node);
    }

    std::recursive_mutex mutex_;
    GenericQueue::NodePool<Node, T> pool_;
};

}  // namespace VAV
