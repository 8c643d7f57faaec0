// libQEPAudio.so exports the 36 C functions, unmangled, and the ordered map's instance, and
// nothing else.
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Two cuts at the last slash drop the program's name and then its directory, so a test at
// /b/tests/prog looks for /b/libQEPAudio.so. When the link can't be read, the result is just
// "/libQEPAudio.so".
std::string SharedLibraryPath()
{
    char exe[4096] = {};
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/libQEPAudio.so";
}

// (type letter, name) of every defined dynamic symbol; demangled when `demangle`.
std::vector<std::pair<char, std::string>> Exports(bool demangle)
{
    std::vector<std::pair<char, std::string>> out;
    // The quotes keep a path with spaces in one piece. Since nm's error output is dropped, a
    // missing library or tool shows up as an empty list, which the test's set comparison then
    // rejects.
    std::string cmd = std::string("nm -D --defined-only ") + (demangle ? "-C " : "") + "'" +
                      SharedLibraryPath() + "' 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[8192];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        // A line reads "0000000000001234 T qep_audio_init": the space is at 16, the type letter at
        // 17 and the name starts at 19. The name runs to the end of the line because demangled
        // names contain spaces themselves.
        size_t first = s.find(' ');
        if (first == std::string::npos || first + 3 > s.size()) continue;
        out.emplace_back(s[first + 1], s.substr(first + 3));
    }
    pclose(pipe);
    return out;
}

TEST(ExportsTest, ExactlyTheCFunctionsAndTheMapInstance)
{
    const std::set<std::string> expected = {
        "qep_audio_get_version",
        "qep_audio_set_advanced_config",
        "qep_audio_set_android_context",
        "qep_audio_init",
        "qep_audio_uninit",
        "qep_audio_enable_agc",
        "qep_audio_enable_ans",
        "qep_audio_set_ans_param",
        "qep_audio_start_record",
        "qep_audio_complete_record",
        "qep_audio_cancel_record",
        "qep_audio_is_recording",
        "qep_audio_set_route_type",
        "qep_audio_start_play",
        "qep_audio_stop_play",
        "qep_audio_is_playing",
        "qep_audio_interruption_change",
        "qep_audio_start_decode",
        "qep_audio_stop_decode",
        "qep_audio_register_on_error_event",
        "qep_audio_register_on_recorder_started_event",
        "qep_audio_register_on_recorder_completed_event",
        "qep_audio_register_on_recorder_cancelled_event",
        "qep_audio_register_on_recorder_progress_event",
        "qep_audio_register_on_recorder_failed_event",
        "qep_audio_register_on_player_started_event",
        "qep_audio_register_on_player_stopped_event",
        "qep_audio_register_on_player_ended_event",
        "qep_audio_register_on_player_interrupted_event",
        "qep_audio_register_on_player_progress_event",
        "qep_audio_register_on_player_failed_event",
        "qep_audio_register_on_decoder_started_event",
        "qep_audio_register_on_decoder_stopped_event",
        "qep_audio_register_on_decoder_ended_event",
        "qep_audio_register_on_decoder_failed_event",
        "qep_audio_register_on_decoder_frame_event",
    };
    // A set swallows duplicates, so a name listed twice above would show here as a smaller count.
    ASSERT_EQ(expected.size(), 36u);
    std::set<std::string> functions;
    size_t map_members = 0;
    for (const auto& [type, name] : Exports(true)) {
        if (name.rfind("qep_audio_", 0) == 0) {
            EXPECT_EQ(type, 'T') << name;
            functions.insert(name);
        } else if (name.find("voststl::map<int, unsigned int>") != std::string::npos) {
            // Members of a template instantiation are emitted as weak symbols, unlike the plain
            // global text symbols of the C functions.
            EXPECT_EQ(type, 'W') << name;
            ++map_members;
        } else {
            ADD_FAILURE() << "unexpected export: " << type << " " << name;
        }
    }
    // Set equality catches a missing function as well as an extra one with the prefix.
    EXPECT_EQ(functions, expected);
    EXPECT_GT(map_members, 20u);
    // Unmangled: the raw names are the same.
    size_t raw = 0;
    // A C++ mangled name such as _Z14qep_audio_initv matches no expected entry and adds 0, leaving
    // the sum below 36.
    for (const auto& [type, name] : Exports(false)) raw += expected.count(name);
    EXPECT_EQ(raw, 36u);
}

}  // namespace
