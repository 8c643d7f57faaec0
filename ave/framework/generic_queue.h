// Free list of recyclable nodes, shared by every object pool of the engine. Not locked: the
// owner serialises access.
#pragma once

#include <new>

#include "ave/framework/ave_log.h"
#include "ave/framework/delegate.h"

namespace VAV {
namespace GenericQueue {

struct CNodeBase {
    CNodeBase* next = nullptr;
    CNodeBase* prev = nullptr;
    void* list = nullptr;  // the list the node lies in, null while in use
};

// A pooled object followed by its links; found from either through static_cast.
template <typename T>
class CNode : public T, public CNodeBase {};

// Node must derive from CNodeBase and from Obj, and be default-constructible.
template <typename Node, typename Obj = Node>
class NodePool {
public:
    using NodeDelegate = Delegate<Obj*>;

    NodePool() { sentinel_.next = sentinel_.prev = &sentinel_; }
    ~NodePool() { Clear(); }
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    // The most recently returned node, or a new one; null when memory runs out.
    Node* Get()
    {
        if (freeCount_ >= 1) {
            --freeCount_;
            return Unlink();
        }
        return Create(true);
    }

    // Puts an idle node at the front of the free list.
    void Put(Node* node)
    {
        CNodeBase* link = node;
        link->next = sentinel_.next;
        link->prev = &sentinel_;
        sentinel_.next->prev = link;
        sentinel_.next = link;
        link->list = this;
        ++freeCount_;
    }

    // Creates idle nodes until `target` nodes exist in all.
    void Preallocate(int target)
    {
        target_ = target;
        while (created_ < target_) {
            Node* node = Create(false);
            if (node == nullptr) {
                AveLog("[ERROR] obj pool: failed to allocate object [requested=%d, allocated=%d]\n", target_,
                       created_);
                return;
            }
            Put(node);
        }
    }

    // Destroys every idle node, handing each to the on-release delegate first.
    void Clear() { Trim(0); }

    // Destroys idle nodes, as Clear, until at most `keep` are left.
    void Trim(int keep)
    {
        while (freeCount_ > (keep < 0 ? 0 : keep)) {
            --freeCount_;
            Node* node = Unlink();
            if (node == nullptr) {  // the count was off: the list is empty
                freeCount_ = 0;
                break;
            }
            if (onRelease.IsBound()) {
                onRelease.Invoke(static_cast<Obj*>(node));
            }
            delete node;  // idle nodes belong to this list alone
        }
    }

    int FreeCount() const { return freeCount_; }
    int CreatedCount() const { return created_; }

    NodeDelegate onCreate;
    NodeDelegate onRelease;

private:
    Node* Create(bool logFailure)
    {
        Node* node = new (std::nothrow) Node();  // owned by its references, then by this list
        if (node == nullptr) {
            if (logFailure) {
                AveLog("[ERROR] obj pool: failed to allocate object [allocated=%d]\n", created_);
            }
            return nullptr;
        }
        if (onCreate.IsBound()) {
            onCreate.Invoke(static_cast<Obj*>(node));
        }
        ++created_;
        return node;
    }

    Node* Unlink()
    {
        CNodeBase* link = sentinel_.next;
        if (link == &sentinel_) {
            return nullptr;
        }
        sentinel_.next = link->next;
        link->next->prev = &sentinel_;
        link->next = link->prev = nullptr;
        link->list = nullptr;
        return static_cast<Node*>(link);
    }

    CNodeBase sentinel_;
    int target_ = 0;
    int freeCount_ = 0;
    int created_ = 0;
};

}  // namespace GenericQueue
}  // namespace VAV
