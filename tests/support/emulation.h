// Cross builds run the test programs under user-mode emulation (CMAKE_CROSSCOMPILING_EMULATOR);
// CTest then names the emulator in QEP_TEST_EMULATOR. Without binfmt registration the system
// cannot start the build's own programs by themselves, so tests start them through it.
#pragma once

#include <cstdlib>
#include <string>

namespace qeptest {

// The emulator's command, empty in a native build.
inline std::string Emulator()
{
    const char* e = std::getenv("QEP_TEST_EMULATOR");
    return e != nullptr ? e : "";
}

// The command line that starts `program`, one of the build's own programs.
inline std::string BuiltProgramCommand(const std::string& program)
{
    const std::string emulator = Emulator();
    return emulator.empty() ? program : emulator + " " + program;
}

}  // namespace qeptest
