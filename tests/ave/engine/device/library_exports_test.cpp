// libQEPAudio.so takes OHAudio from libohaudio.so, as from the system library on the device:
// it defines no OH_Audio* or qepsim_* symbol of its own and finds libohaudio.so beside it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Cuts two components off the running binary's path: /b/tests/unit becomes /b/tests, then /b. The
// test binary must therefore sit exactly one directory below the libraries. If readlink fails, the
// result is empty and the access checks in the test stop it.
std::string BuildDir()
{
    char exe[4096] = {};
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/'));
}

// Returns only what the command prints; its exit status is dropped, and a pipe that can't be
// opened gives an empty string.
std::string Shell(const std::string& cmd)
{
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    size_t got = 0;
    while ((got = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, got);
    }
    pclose(pipe);
    return out;
}

TEST(LibraryExportsTest, QepAudioDefinesNoSimulatorSymbolsAndLinksLibOhaudio)
{
    const std::string lib = BuildDir() + "/libQEPAudio.so";
    const std::string sim = BuildDir() + "/libohaudio.so";
    ASSERT_EQ(access(lib.c_str(), R_OK), 0) << lib;
    ASSERT_EQ(access(sim.c_str(), R_OK), 0) << sim;
    const std::string defined = Shell("nm -D --defined-only '" + lib + "' 2>/dev/null");
    EXPECT_EQ(defined.find("qepsim_"), std::string::npos);
    EXPECT_EQ(defined.find("OH_Audio"), std::string::npos);
    const std::string simDefined = Shell("nm -D --defined-only '" + sim + "' 2>/dev/null");
    // These names must be found, which also shows that nm ran: the two absence checks above would
    // hold on empty output too.
    EXPECT_NE(simDefined.find("OH_AudioStreamBuilder_Create"), std::string::npos);
    EXPECT_NE(simDefined.find("qepsim_step"), std::string::npos);
    const std::string dyn = Shell("readelf -d '" + lib + "' 2>/dev/null");
    EXPECT_NE(dyn.find("[libohaudio.so]"), std::string::npos);
    // The loader replaces $ORIGIN with the directory of the library itself, which is how
    // libohaudio.so is found beside it.
    EXPECT_NE(dyn.find("$ORIGIN"), std::string::npos);
}

}  // namespace
