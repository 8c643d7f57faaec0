/*
 * Checks that the built shared library exports the member functions of one map instantiation, int
 * to unsigned int, as weak symbols. The library is located relative to the running test program,
 * its dynamic symbol table is read through nm into a map, and each expected name is looked up
 * there. The library must therefore be built first, and nm must be on the path.
 */
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

// libQEPAudio.so sits in the build directory, one level above the test programs.
std::string LibraryPath()
{
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    // readlink adds no terminator, so its count sets the length. From /b/tests/x the two cuts
    // leave /b, giving /b/libQEPAudio.so.
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/libQEPAudio.so";
}

// Demangled dynamic symbol name -> nm type letter.
std::map<std::string, char> DynamicSymbols(const std::string& lib)
{
    std::map<std::string, char> symbols;
    // Errors from nm are discarded, so a failed run shows up only as an empty map, which the
    // caller asserts against.
    std::string cmd = "nm -DC --defined-only '" + lib + "' 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return symbols;
    }
    char line[8192];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') {
            s.pop_back();
        }
        // "<address> <type> <name>"
        size_t first = s.find(' ');
        // In "0000 W f()" the first space is at 4, the type at 5 and the name from 7; shorter
        // lines are skipped before substr could throw.
        if (first == std::string::npos || first + 3 > s.size()) {
            continue;
        }
        // Constructor or destructor variants that demangle alike share one key, and the last line
        // read wins.
        symbols[s.substr(first + 3)] = s[first + 1];
    }
    pclose(pipe);
    return symbols;
}

TEST(MapExportTest, IntToUnsignedMapMembersAreWeakExports)
{
    std::string lib = LibraryPath();
    ASSERT_EQ(access(lib.c_str(), R_OK), 0) << lib << " not built";
    std::map<std::string, char> symbols = DynamicSymbols(lib);
    ASSERT_FALSE(symbols.empty()) << "nm found no symbols in " << lib;
    const std::string m = "voststl::map<int, unsigned int>::";
    // Matched as whole strings, so spelling and spacing must equal nm's demangled output, such as
    // "int const&".
    const char* members[] = {
        "insert(int const&, unsigned int const&)",
        "insert(voststl::pair<int const, unsigned int> const&)",
        "insert(voststl::map<int, unsigned int>::RBTree<int, unsigned int>*)",
        "set(int const&, unsigned int const&)",
        "operator[](int const&)",
        "erase(int const&)",
        "delink(int const&)",
        "find(int const&) const",
        "findnode(int const&) const",
        "lower_bound(int const&)",
        "upper_bound(int const&)",
        "clear()",
        "rotateLeft(voststl::map<int, unsigned int>::RBTree<int, unsigned int>*)",
        "setRoot(voststl::map<int, unsigned int>::RBTree<int, unsigned int>*)",
        "map(voststl::map<int, unsigned int> const&)",
        "operator=(voststl::map<int, unsigned int> const&)",
        "~map()",
        "iterator::operator++()",
        "iterator::operator--()",
        "iterator::dec()",
        "ParentFirstiterator::inc()",
        "ParentLastiterator::inc()",
        "ParentLastiterator::getMin(voststl::map<int, unsigned int>::RBTree<int, unsigned int>*)",
        "AccessClass::operator=(unsigned int const&)",
        "AccessClass::operator unsigned int()",
    };
    for (const char* member : members) {
        auto found = symbols.find(m + member);
        ASSERT_NE(found, symbols.end()) << m + member << " not exported";
        // A strong function would show as T.
        EXPECT_EQ(found->second, 'W') << m + member << " not weak";
    }
}

}  // namespace
