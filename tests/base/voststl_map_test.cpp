/*
 * Tests a red-black tree map from int to unsigned int: its three walks, its ways to insert and
 * remove, bounds, iterator ends and copies. Helpers turn a walk into a list of keys, or go through
 * the nodes directly to check parent links and colours. The random test applies the same
 * operations to a std::map and compares the two, with a full check of the tree at intervals. Links
 * and order are checked after removals too, but the colour rules only as long as a map has seen
 * insertions alone.
 */
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/voststl_map.h"

namespace {

using Map = voststl::map<int, unsigned int>;
using Node = Map::Node;

std::vector<int> InOrder(const Map& m)
{
    std::vector<int> keys;
    for (Map::iterator it = m.begin(); !it.atEnd(); ++it) {
        keys.push_back(it->key);
    }
    return keys;
}

std::vector<int> PreOrder(Map& m)
{
    std::vector<int> keys;
    for (Map::ParentFirstiterator it = m.getParentFirstiterator(); !it.atEnd(); it.inc()) {
        keys.push_back(it->key);
    }
    return keys;
}

std::vector<int> PostOrder(Map& m)
{
    std::vector<int> keys;
    for (Map::ParentLastiterator it = m.getParentLastiterator(); !it.atEnd(); it++) {
        keys.push_back((*it).key);
    }
    return keys;
}

// Parent links agree with child links; returns the node count.
uint32_t CheckLinks(const Node* n, const Node* parent)
{
    if (n == nullptr) {
        return 0;
    }
    EXPECT_EQ(n->parent, parent);
    // Counts the nodes reached through child links, so a caller can compare with size() and notice
    // a lost subtree.
    return 1 + CheckLinks(n->left, n) + CheckLinks(n->right, n);
}

// Black height when the red-black rules hold, -1 otherwise.
int BlackHeight(const Node* n)
{
    if (n == nullptr) {
        // A missing child counts as one black level, so an empty tree gives 1 and a lone black
        // root gives 2.
        return 1;
    }
    // A red node must not have a red child.
    if (n->red && ((n->left != nullptr && n->left->red) || (n->right != nullptr && n->right->red))) {
        return -1;
    }
    int l = BlackHeight(n->left);
    int r = BlackHeight(n->right);
    // Both sides need the same number of black levels; a -1 from below is passed up to the root.
    if (l < 0 || r < 0 || l != r) {
        return -1;
    }
    return l + (n->red ? 0 : 1);
}

TEST(VoststlMapTest, ThreeKeysInEveryOrder)
{
    Map m;
    // 3 becomes the root, 1 its left child and 2 the right child of 1. That puts red under red, so
    // the tree rotates until 2 is the black root over 1 and 3.
    for (int k : {3, 1, 2}) {
        EXPECT_TRUE(m.insert(k, static_cast<unsigned>(k * 10)));
    }
    EXPECT_EQ(InOrder(m), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(PreOrder(m), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(PostOrder(m), (std::vector<int>{1, 3, 2}));
    ASSERT_NE(m.getRoot(), nullptr);
    EXPECT_FALSE(m.getRoot()->red);
    EXPECT_EQ(m.getRoot()->key, 2);
    EXPECT_GT(BlackHeight(m.getRoot()), 0);
}

TEST(VoststlMapTest, InsertSetIndexAndAccess)
{
    Map m;
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(m.isEmpty());
    EXPECT_TRUE(m.insert(5, 50));
    EXPECT_FALSE(m.insert(5, 99)) << "existing key";
    EXPECT_EQ(m.findnode(5)->value, 50u);
    m.set(5, 51);
    EXPECT_EQ(m[5], 51u);
    m[5] = 52;
    EXPECT_EQ(m.find(5)->value, 52u);
    // Reading through [] inserts a missing key, hence size 2 on the next line.
    EXPECT_EQ(m[6], 0u) << "added with value 0";
    EXPECT_EQ(m.size(), 2u);
    Map::AccessClass(m, 7) = 70;
    EXPECT_EQ(static_cast<unsigned>(Map::AccessClass(m, 7)), 70u);
    // Unlike [], reading through AccessClass doesn't insert: the size stays 3, for keys 5, 6 and
    // 7.
    EXPECT_EQ(static_cast<unsigned>(Map::AccessClass(m, 8)), 0u) << "missing key reads as 0";
    EXPECT_EQ(m.size(), 3u);

    voststl::pair<const int, unsigned int> item{-3, 30};
    auto added = m.insert(item);
    EXPECT_TRUE(added.second);
    EXPECT_EQ(added.first->key, -3);
    voststl::pair<const int, unsigned int> again{-3, 31};
    auto existing = m.insert(again);
    EXPECT_FALSE(existing.second);
    EXPECT_EQ(existing.first->value, 30u);
    EXPECT_EQ(InOrder(m), (std::vector<int>{-3, 5, 6, 7})) << "signed order";

    // This form links in the caller's own node instead of making one, and delink hands the same
    // node back for the caller to delete.
    Node* own = new Node(4, 40);
    EXPECT_TRUE(m.insert(own));
    // A refused node stays with the caller, so one on the stack will do here.
    Node dup(4, 0);
    EXPECT_FALSE(m.insert(&dup));
    EXPECT_EQ(m.size(), 5u);
    Node* back = m.delink(4);
    EXPECT_EQ(back, own);
    EXPECT_EQ(m.delink(4), nullptr);
    delete back;

    Map empty;
    Node* root = new Node(1, 1);
    EXPECT_TRUE(empty.insert(root));
    EXPECT_EQ(empty.getRoot(), root);
    // The first node becomes the root, which must be black even when the caller supplied the node.
    EXPECT_FALSE(root->red);
}

TEST(VoststlMapTest, BoundsAndIteratorEnds)
{
    Map m;
    for (int k : {1, 4, 7}) {
        m.insert(k, 0);
    }
    // lower_bound gives the first key not below the one asked for, upper_bound the first key above
    // it: with 1, 4 and 7 in the map, asking for 4 gives 4 and 7. Key 0 has to stay out of the
    // map, as it stands for the end here.
    struct Case {
        int key;
        bool upper;
        int expected;  // 0: end
    } cases[] = {
        {5, false, 7}, {4, true, 7},  {4, false, 4}, {7, true, 0},
        {0, false, 1}, {-9, true, 1}, {8, false, 0}, {1, true, 4},
    };
    for (const Case& c : cases) {
        Map::iterator it = c.upper ? m.upper_bound(c.key) : m.lower_bound(c.key);
        if (c.expected == 0) {
            EXPECT_TRUE(it.atEnd()) << c.key << " " << c.upper;
            EXPECT_TRUE(it == m.end());
        } else {
            ASSERT_FALSE(it.atEnd()) << c.key << " " << c.upper;
            EXPECT_EQ(it->key, c.expected) << c.key << " " << c.upper;
        }
    }
    Map::iterator e = m.end();
    // The two ways back differ at the end: -- enters the map at the largest key, while dec stays
    // where it is.
    --e;
    EXPECT_EQ(e->key, 7) << "-- at end goes to the largest key";
    Map::iterator d = m.end();
    d.dec();
    EXPECT_TRUE(d.atEnd()) << "dec at end stays";
    Map::iterator i = m.end();
    ++i;
    EXPECT_TRUE(i.atEnd());
    Map::iterator b = m.begin();
    b--;
    EXPECT_TRUE(b.atEnd()) << "before the smallest key";
    Map::iterator r = m.getiterator();
    // false places the iterator at the largest key.
    r.reset(false);
    EXPECT_EQ(r->key, 7);
    EXPECT_TRUE(m.find(5) == m.end());
    Map none;
    EXPECT_TRUE(none.lower_bound(1).atEnd());
    EXPECT_TRUE(none.begin() == none.end());
    EXPECT_TRUE(none.getParentFirstiterator().atEnd());
    EXPECT_TRUE(none.getParentLastiterator().atEnd());
}

TEST(VoststlMapTest, CopiesAreDeepAndSelfAssignmentKeepsAll)
{
    Map a;
    for (int k = 0; k < 100; ++k) {
        // 101 is prime, so the 100 products leave 100 different remainders; 94 is the one value
        // below 101 that is missing.
        a.insert(k * 7 % 101, static_cast<unsigned>(k));
    }
    Map b(a);
    Map c;
    // Gives c an old entry that the assignment has to remove, or its keys would differ from b's.
    c.insert(1000, 1);
    c = a;
    const Map& self = a;  // through a reference, so no compiler refuses the self-assignment
    a = self;
    EXPECT_EQ(a.size(), 100u);
    // Erasing from the source after both copies shows that they share no nodes with it.
    a.erase(0);
    EXPECT_EQ(InOrder(b).size(), 100u);
    EXPECT_EQ(InOrder(c), InOrder(b));
    EXPECT_NE(b.getRoot(), a.getRoot());
}

// Random operation sequences against std::map.
TEST(VoststlMapTest, BehavesLikeStdMapOnRandomOperations)
{
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 4; ++round) {
        Map m;
        std::map<int, unsigned> ref;
        // Even rounds draw from 601 keys, so operations often hit existing ones; odd rounds draw
        // from 6001 and grow larger trees.
        std::uniform_int_distribution<int> key(round % 2 == 0 ? -300 : -3000, round % 2 == 0 ? 300 : 3000);
        std::uniform_int_distribution<int> op(0, 9);
        // Stays set for the rest of the round, because one removal is enough to end the colour
        // check.
        bool erased_any = false;
        for (int step = 1; step <= 5000; ++step) {
            int k = key(rng);
            unsigned v = rng();
            switch (op(rng)) {
                case 0:
                case 1: EXPECT_EQ(m.insert(k, v), ref.insert({k, v}).second); break;
                case 2:
                    m.set(k, v);
                    ref[k] = v;
                    break;
                case 3:
                    m[k] = v;
                    ref[k] = v;
                    break;
                // A missing key is added with value 0 on both sides, so the two maps stay equal.
                case 4: EXPECT_EQ(m[k], ref[k]); break;
                case 5: {
                    bool had = ref.erase(k) != 0;
                    EXPECT_EQ(m.erase(k), had);
                    erased_any |= had;
                    break;
                }
                case 6: {
                    Node* n = m.delink(k);
                    auto it = ref.find(k);
                    ASSERT_EQ(n != nullptr, it != ref.end());
                    if (n != nullptr) {
                        EXPECT_EQ(n->value, it->second);
                        ref.erase(it);
                        // delink only unlinks the node; from then on the test owns it.
                        delete n;
                        erased_any = true;
                    }
                    break;
                }
                case 7: {
                    Map::iterator it = m.find(k);
                    if (!it.atEnd()) {
                        m.erase(it);
                        ref.erase(k);
                        erased_any = true;
                    }
                    break;
                }
                // Takes the draws 8 and 9.
                default: {
                    Map::iterator lb = m.lower_bound(k);
                    auto rlb = ref.lower_bound(k);
                    ASSERT_EQ(lb.atEnd(), rlb == ref.end());
                    if (!lb.atEnd()) {
                        EXPECT_EQ(lb->key, rlb->first);
                    }
                    Map::iterator ub = m.upper_bound(k);
                    auto rub = ref.upper_bound(k);
                    ASSERT_EQ(ub.atEnd(), rub == ref.end());
                    if (!ub.atEnd()) {
                        EXPECT_EQ(ub->key, rub->first);
                    }
                    break;
                }
            }
            if (step % 250 == 0) {
                ASSERT_EQ(m.size(), ref.size());
                // Compares nodes actually reachable from the root with the expected count, which
                // size() alone can't show.
                ASSERT_EQ(CheckLinks(m.getRoot(), nullptr), ref.size());
                std::vector<std::pair<int, unsigned>> got, want(ref.begin(), ref.end());
                for (Map::iterator it = m.begin(); !it.atEnd(); ++it) {
                    got.emplace_back(it->key, it->value);
                }
                ASSERT_EQ(got, want) << "step " << step;
                // Backwards from the end as well.
                std::vector<int> back;
                Map::iterator it = m.end();
                // The first step has to be --, since dec would stay at the end and the loop would
                // read nothing.
                for (--it; !it.atEnd(); it.dec()) {
                    back.push_back(it->key);
                }
                ASSERT_EQ(back.size(), ref.size());
                ASSERT_TRUE(
                    std::equal(back.begin(), back.end(), ref.rbegin(),
                               [](int a, const std::pair<const int, unsigned>& b) { return a == b.first; }));
                ASSERT_EQ(PreOrder(m).size(), ref.size());
                ASSERT_EQ(PostOrder(m).size(), ref.size());
                if (m.getRoot() != nullptr) {
                    EXPECT_FALSE(m.getRoot()->red);
                }
                if (!erased_any) {
                    EXPECT_GT(BlackHeight(m.getRoot()), 0) << "insertions alone keep the colouring";
                }
            }
        }
        // Empties the map key by key in rising order, down to a null root.
        for (auto& kv : std::map<int, unsigned>(ref)) {
            EXPECT_TRUE(m.erase(kv.first));
        }
        EXPECT_TRUE(m.empty());
        EXPECT_EQ(m.size(), 0u);
        EXPECT_EQ(m.getRoot(), nullptr);
    }
}

TEST(VoststlMapTest, InsertionsAloneStayBalanced)
{
    Map m;
    // Rising keys would turn a tree without rebalancing into a list 4096 nodes deep.
    for (int k = 0; k < 4096; ++k) {
        m.insert(k, 0);
    }
    int bh = BlackHeight(m.getRoot());
    EXPECT_GT(bh, 0);
    // With h black levels a tree holds at least 2^h - 1 nodes. 12 levels need 4095, which 4096
    // keys allow, but 13 need 8191; the missing child counted by BlackHeight adds one, giving 13.
    EXPECT_LE(bh, 13);
}

}  // namespace
