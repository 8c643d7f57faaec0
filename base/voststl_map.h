// An ordered map over a red-black tree, with in-order, pre-order and post-order iterators.
// Removal keeps the order but does not rebalance, so heavy erasing can deepen the tree.
// The map owns its nodes: they are made and freed in this file only.
#pragma once

#include <cstdint>
#include <new>

namespace voststl {

// Lookups and inserts walk down from Root comparing keys with < alone, so two keys count as equal
// when neither is less than the other. An insert goes through link, which hangs the new leaf and
// counts it, then linkAndRecolour, which restores the colours with the two rotations; an erase
// goes through delink, which uses rotateLeft to bring the node to a place where it can be cut out.
// These steps change links and colours but do not move or copy nodes, so an iterator is just a
// node pointer and can be stepped until its own node is freed. Nothing here locks: threads sharing
// a map must take turns.
template <class First, class Second>
struct pair {
    First first;
    Second second;
};

// KeyType needs copying and operator<. ValueType must be copyable, and default-constructible where
// operator[] or a read through AccessClass is used.
template <class KeyType, class ValueType>
class map {
public:
    template <class KeyTypeRB, class ValueTypeRB>
    class RBTree {
    public:
        RBTree(const KeyTypeRB& k, const ValueTypeRB& v) : key(k), value(v) {}

        bool isLeftChild() const { return parent != nullptr && parent->left == this; }
        bool isRightChild() const { return parent != nullptr && parent->right == this; }
        bool isLeaf() const { return left == nullptr && right == nullptr; }

        // Must stay as it is while the node is linked: the node's place was chosen by this key,
        // and searches would miss it after a change.
        KeyTypeRB key;
        ValueTypeRB value;
        RBTree* left = nullptr;
        RBTree* right = nullptr;
        // Null in the root, which is what ends the iterators' climbs. It must change together with
        // the parent's left or right link, since isLeftChild and isRightChild compare the two.
        RBTree* parent = nullptr;
        // A new node starts red because that leaves the count of black nodes on every path
        // unchanged; the one rule it can break is that a red node has no red parent.
        bool red = true;
    };
    using Node = RBTree<KeyType, ValueType>;

    // In-order (ascending keys). A null current node means "at end".
    class iterator {
    public:
        iterator() = default;
        explicit iterator(Node* root) : Root(root) { reset(); }
        iterator(Node* root, Node* node) : Root(root), Cur(node) {}
        iterator(const iterator& other) = default;
        iterator& operator=(const iterator& other) = default;

        // true: at the smallest key; false: at the largest.
        void reset(bool atLowest = true) { Cur = atLowest ? getMin(Root) : getMax(Root); }
        bool atEnd() const { return Cur == nullptr; }
        Node* getNode() { return Cur; }
        Node& operator*() { return *Cur; }
        Node* operator->() { return Cur; }
        bool operator==(const iterator& other) const { return Cur == other.Cur; }
        bool operator!=(const iterator& other) const { return Cur != other.Cur; }

        iterator& operator++()
        {
            inc();
            return *this;
        }
        iterator operator++(int)
        {
            iterator before(*this);
            inc();
            return before;
        }
        // At end these move to the largest key.
        iterator& operator--()
        {
            if (atEnd()) {
                reset(false);
            } else {
                dec();
            }
            return *this;
        }
        iterator operator--(int)
        {
            iterator before(*this);
            --*this;
            return before;
        }

        Node* getMin(Node* n)
        {
            while (n != nullptr && n->left != nullptr) {
                n = n->left;
            }
            return n;
        }
        Node* getMax(Node* n)
        {
            while (n != nullptr && n->right != nullptr) {
                n = n->right;
            }
            return n;
        }
        // Successor; stays at end.
        void inc()
        {
            if (Cur == nullptr) {
                return;
            }
            // With a right subtree, the next larger key is the smallest one in it.
            if (Cur->right != nullptr) {
                Cur = getMin(Cur->right);
            } else if (Cur->isLeftChild()) {
                Cur = Cur->parent;
            } else {
                // Ancestors reached from their right side hold smaller keys, so climb past them;
                // the parent after that is the successor. With 20 over 10 and 30, and 15 to the
                // right of 10, stepping from 15 climbs to 10 and then lands on 20. From 30 the
                // climb stops at the root, whose null parent means at end.
                while (Cur->isRightChild()) {
                    Cur = Cur->parent;
                }
                Cur = Cur->parent;
            }
        }
        // Predecessor; stays at end.
        void dec()
        {
            if (Cur == nullptr) {
                return;
            }
            if (Cur->left != nullptr) {
                Cur = getMax(Cur->left);
            } else if (Cur->isRightChild()) {
                Cur = Cur->parent;
            } else {
                // The climb of inc mirrored. From the smallest key it gives null, and one more --
                // then starts again at the largest.
                while (Cur->isLeftChild()) {
                    Cur = Cur->parent;
                }
                Cur = Cur->parent;
            }
        }

    private:
        // The root at the time the iterator was made. Only reset, and through it -- at end, reads
        // it; inc and dec follow the nodes' own links. After a change that replaces the root, take
        // a new iterator before using either.
        Node* Root = nullptr;
        Node* Cur = nullptr;
    };

    // Pre-order: a node, then its left subtree, then its right subtree.
    class ParentFirstiterator {
    public:
        ParentFirstiterator() = default;
        explicit ParentFirstiterator(Node* root) : Root(root) { reset(); }
        ParentFirstiterator(const ParentFirstiterator& other) = default;
        ParentFirstiterator& operator=(const ParentFirstiterator& other) = default;

        void reset() { Cur = Root; }
        bool atEnd() const { return Cur == nullptr; }
        Node* getNode() { return Cur; }
        Node& operator*() { return *Cur; }
        Node* operator->() { return Cur; }
        ParentFirstiterator operator++(int)
        {
            ParentFirstiterator before(*this);
            inc();
            return before;
        }
        void inc()
        {
            if (Cur == nullptr) {
                return;
            }
            if (Cur->left != nullptr) {
                Cur = Cur->left;
            } else if (Cur->right != nullptr) {
                Cur = Cur->right;
            } else {
                // At a leaf, climb to the first node, itself included, that is a left child with a
                // right sibling, and go on with that sibling. With 20 over 10 and 30, 10 leads to
                // 30; from 30 the climb passes the root and ends at null.
                while (Cur != nullptr) {
                    if (Cur->isLeftChild() && Cur->parent->right != nullptr) {
                        Cur = Cur->parent->right;
                        return;
                    }
                    Cur = Cur->parent;
                }
            }
        }

    private:
        Node* Root = nullptr;
        Node* Cur = nullptr;
    };

    // Post-order: left subtree, right subtree, then the node.
    class ParentLastiterator {
    public:
        ParentLastiterator() = default;
        explicit ParentLastiterator(Node* root) : Root(root) { reset(); }
        ParentLastiterator(const ParentLastiterator& other) = default;
        ParentLastiterator& operator=(const ParentLastiterator& other) = default;

        void reset() { Cur = getMin(Root); }
        bool atEnd() const { return Cur == nullptr; }
        Node* getNode() { return Cur; }
        Node& operator*() { return *Cur; }
        Node* operator->() { return Cur; }
        ParentLastiterator operator++(int)
        {
            ParentLastiterator before(*this);
            inc();
            return before;
        }
        // First post-order node of a subtree; null for null.
        Node* getMin(Node* n)
        {
            while (n != nullptr && !n->isLeaf()) {
                // A node with only a right child still comes after that child, so the descent must
                // take the right link when there is no left one: for 10 with just 20 on its right,
                // the answer is 20.
                n = n->left != nullptr ? n->left : n->right;
            }
            return n;
        }
        void inc()
        {
            if (Cur == nullptr) {
                return;
            }
            // After a left subtree comes its right sibling's subtree, starting at that subtree's
            // first post-order node. After a right child, or a left child without a sibling, both
            // sides of the parent are done and the parent is next.
            if (Cur->isLeftChild() && Cur->parent->right != nullptr) {
                Cur = getMin(Cur->parent->right);
            } else {
                Cur = Cur->parent;
            }
        }

    private:
        Node* Root = nullptr;
        Node* Cur = nullptr;
    };

    // Reads or writes one key's value.
    class AccessClass {
    public:
        // Holds references to both the map and the key, so it must not outlive either, for
        // instance when built from a temporary key.
        AccessClass(map& tree, const KeyType& key) : Tree(tree), Key(key) {}
        void operator=(const ValueType& value) { Tree.set(Key, value); }
        // A missing key reads as a value-initialised ValueType.
        operator ValueType()
        {
            Node* node = Tree.findnode(Key);
            return node != nullptr ? node->value : ValueType();
        }

    private:
        map& Tree;
        const KeyType& Key;
    };

    map() = default;
    map(const map& other) { *this = other; }
    ~map() { clear(); }

    map& operator=(const map& other)
    {
        // Without this check, clear would free the very nodes about to be copied.
        if (this == &other) {
            return *this;
        }
        clear();
        // Keys arrive in ascending order and are inserted afresh, so the copy has its own nodes
        // and may differ in shape from the source.
        for (iterator it = other.begin(); !it.atEnd(); ++it) {
            insert(it->key, it->value);
        }
        return *this;
    }

    // False and no change when the key exists (or memory ran out).
    bool insert(const KeyType& key, const ValueType& value)
    {
        // The node is made before the key is looked up, so a duplicate costs one allocation and
        // one free.
        Node* node = new (std::nothrow) Node(key, value);
        if (node == nullptr) {
            return false;
        }
        if (!linkAndRecolour(node)) {
            // A refused node was not attached anywhere, so it is still ours to free.
            delete node;
            return false;
        }
        return true;
    }

    pair<iterator, bool> insert(const pair<const KeyType, ValueType>& item)
    {
        bool added = insert(item.first, item.second);
        // The second search finds the new node or, for a duplicate, the one already there with its
        // old value. If memory ran out for a new key, the iterator is at end.
        return {iterator(Root, findnode(item.first)), added};
    }

    // Links a caller-made node as a leaf at its place, without recolouring.
    bool insert(Node* node)
    {
        if (node == nullptr) {
            return false;
        }
        node->left = nullptr;
        node->right = nullptr;
        return link(node);
    }

    void set(const KeyType& key, const ValueType& value)
    {
        Node* node = findnode(key);
        if (node != nullptr) {
            node->value = value;
        } else {
            insert(key, value);
        }
    }

    // The reference stays good through inserts and erases of other keys, since nodes stay where
    // they are in memory.
    ValueType& operator[](const KeyType& key)
    {
        Node* node = findnode(key);
        if (node == nullptr) {
            // Throwing new, unlike insert: a reference must be returned, so there is no way to
            // report failure by value.
            node = new Node(key, ValueType());
            // The result can be ignored: the search just found no such key, so linking cannot be
            // refused.
            linkAndRecolour(node);
        }
        return node->value;
    }

    bool erase(const KeyType& key)
    {
        Node* node = delink(key);
        delete node;
        return node != nullptr;
    }

    void erase(iterator it)
    {
        if (!it.atEnd()) {
            // The key passed on lives inside the node being erased. That works because delink last
            // reads it while searching, before the node is deleted. The caller's iterator then
            // points at freed memory, so step it on before erasing.
            erase(it->key);
        }
    }

    // Unlinks the key's node and hands it to the caller; null when the key is missing.
    Node* delink(const KeyType& key)
    {
        Node* node = findnode(key);
        if (node == nullptr) {
            return nullptr;
        }
        // Each turn lifts the right child above the node and shrinks the node's right subtree,
        // until at most a left child remains and can take its place. Removing 20 from 20 over 10
        // and 30: one turn puts 30 on top with 20 on its left, still holding 10; then 10 moves up
        // under 30.
        while (node->right != nullptr) {
            rotateLeft(node);
        }
        Node* left = node->left;
        if (node == Root) {
            // Also covers removing the last node, where left is null and the map becomes empty.
            setRoot(left);
        } else {
            if (node->isLeftChild()) {
                node->parent->left = left;
            } else {
                node->parent->right = left;
            }
            if (left != nullptr) {
                left->parent = node->parent;
            }
        }
        // The right link is already null after the loop, so the node leaves with no links into the
        // tree.
        node->left = nullptr;
        node->parent = nullptr;
        --Size;
        return node;
    }

    void clear()
    {
        ParentLastiterator it(Root);
        while (!it.atEnd()) {
            Node* node = it.getNode();
            // Step on before deleting, as inc reads this node's parent link. Post-order frees
            // children ahead of their parent, so the parent that inc looks at is still alive.
            it.inc();
            delete node;
        }
        Root = nullptr;
        Size = 0;
    }

    iterator find(const KeyType& key) const { return iterator(Root, findnode(key)); }

    Node* findnode(const KeyType& key) const
    {
        Node* node = Root;
        while (node != nullptr) {
            if (key < node->key) {
                node = node->left;
            } else if (node->key < key) {
                node = node->right;
            } else {
                return node;
            }
        }
        return nullptr;
    }

    // Gives the first node whose key is not less than the given one, or at end.
    iterator lower_bound(const KeyType& key)
    {
        Node* node = Root;
        while (node != nullptr) {
            if (key < node->key) {
                if (node->left == nullptr) {
                    // Nothing smaller lies below this node, so it is the first key above the one
                    // sought.
                    return iterator(Root, node);
                }
                node = node->left;
            } else if (node->key < key) {
                if (node->right == nullptr) {
                    // The sought key would hang to the right of this node, so the answer is this
                    // node's successor. With 20 over 10 and 30, seeking 15 stops at 10 and steps
                    // to 20; seeking 35 stops at 30 and steps to at end.
                    iterator it(Root, node);
                    it.inc();
                    return it;
                }
                node = node->right;
            } else {
                return iterator(Root, node);
            }
        }
        return iterator(Root, nullptr);
    }

    // Gives the first node with a greater key: lower_bound stops on an equal key, and one step
    // passes it. With 10, 20 and 30, both 15 and 10 give 20, while 30 gives at end.
    iterator upper_bound(const KeyType& key)
    {
        iterator it = lower_bound(key);
        if (!it.atEnd() && !(key < it->key) && !(it->key < key)) {
            it.inc();
        }
        return it;
    }

    iterator begin() const { return iterator(Root); }
    // Keeps Root even at end, so that -- can find the largest key.
    iterator end() const { return iterator(Root, nullptr); }
    iterator getiterator() { return iterator(Root); }
    ParentFirstiterator getParentFirstiterator() { return ParentFirstiterator(Root); }
    ParentLastiterator getParentLastiterator() { return ParentLastiterator(Root); }

    uint32_t size() const { return Size; }
    bool empty() const { return Root == nullptr; }
    bool isEmpty() const { return Root == nullptr; }

    Node* getRoot() const { return Root; }
    // Blackens the new root, a rule linkAndRecolour depends on. It neither frees the old root nor
    // adjusts Size; callers see to both.
    void setRoot(Node* node)
    {
        Root = node;
        if (node != nullptr) {
            node->parent = nullptr;
            node->red = false;
        }
    }

    // Needs a right child, which it reads without a check. With p 10, its right child 20 and 15 on
    // the left of 20, the result is 20 on top, 10 on its left and 15 on the right of 10, so the
    // key order holds.
    void rotateLeft(Node* p)
    {
        Node* right = p->right;
        p->right = right->left;
        if (p->right != nullptr) {
            p->right->parent = p;
        }
        if (p == Root) {
            setRoot(right);
        } else {
            if (p->isLeftChild()) {
                p->parent->left = right;
            } else {
                p->parent->right = right;
            }
            right->parent = p->parent;
        }
        right->left = p;
        // Last on purpose: the steps above use p's old parent to find where the raised node
        // belongs.
        p->parent = right;
    }

    // Mirror of rotateLeft; needs a left child, and the same order of steps applies.
    void rotateRight(Node* p)
    {
        Node* left = p->left;
        p->left = left->right;
        if (p->left != nullptr) {
            p->left->parent = p;
        }
        if (p == Root) {
            setRoot(left);
        } else {
            if (p->isLeftChild()) {
                p->parent->left = left;
            } else {
                p->parent->right = left;
            }
            left->parent = p->parent;
        }
        left->right = p;
        p->parent = left;
    }

private:
    // Links a new red node and restores the colouring along its path.
    bool linkAndRecolour(Node* node)
    {
        if (!link(node)) {
            return false;
        }
        // Restore the colouring along the new node's path.
        while (node != Root && node->parent->red) {
            Node* parent = node->parent;
            // Not null: the parent is red and the root is black, so the parent is not the root.
            Node* grand = parent->parent;
            if (parent->isLeftChild()) {
                Node* uncle = grand->right;
                if (uncle != nullptr && uncle->red) {
                    // With a red uncle, recolouring is enough: black moves down from grand to both
                    // its children. Grand, now red, may clash with its own parent, so the loop
                    // goes on from there.
                    parent->red = false;
                    uncle->red = false;
                    grand->red = true;
                    node = grand;
                    continue;
                }
                if (node->isRightChild()) {
                    // The node lies between parent and grand in key order. Turning the parent
                    // first puts the two red nodes in a straight line, as the next rotation needs;
                    // node then names the lower one.
                    node = parent;
                    rotateLeft(node);
                }
                // Parent turns black and takes the place of grand, which turns red. The top of
                // this part is black again, so the loop ends.
                node->parent->red = false;
                node->parent->parent->red = true;
                rotateRight(node->parent->parent);
            } else {
                Node* uncle = grand->left;
                if (uncle != nullptr && uncle->red) {
                    parent->red = false;
                    uncle->red = false;
                    grand->red = true;
                    node = grand;
                    continue;
                }
                // Inserting 10, 30, 20 comes here: 20 is the left child of 30. The turn gives 10,
                // 20, 30 in a line to the right; then 20 turns black, 10 red, and rotating 10 left
                // leaves 20 over 10 and 30.
                if (node->isLeftChild()) {
                    node = parent;
                    rotateRight(node);
                }
                node->parent->red = false;
                node->parent->parent->red = true;
                rotateLeft(node->parent->parent);
            }
        }
        // Recolouring may have reached the root and left it red: adding 40 to a black 20 over red
        // 10 and 30 does so.
        Root->red = false;
        return true;
    }

    // Hangs the node under the last node of its search path; false when the key exists.
    bool link(Node* node)
    {
        node->parent = nullptr;
        if (Root == nullptr) {
            setRoot(node);
            ++Size;
            return true;
        }
        Node* at = Root;
        for (;;) {
            if (node->key < at->key) {
                if (at->left == nullptr) {
                    at->left = node;
                    break;
                }
                at = at->left;
            } else if (at->key < node->key) {
                if (at->right == nullptr) {
                    at->right = node;
                    break;
                }
                at = at->right;
            } else {
                // Nothing in the tree has changed at this point, so the caller can simply drop or
                // keep the node.
                return false;
            }
        }
        node->parent = at;
        ++Size;
        return true;
    }

    Node* Root = nullptr;
    // Changed in link, delink and clear only, so rotations and recolouring leave it alone.
    uint32_t Size = 0;
};

}  // namespace voststl
