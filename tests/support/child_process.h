// Runs one of the build's own programs as a child process and waits for it to end: for what
// only a process of its own can show (its exit, a signal that kills it, limits and faults that
// would reach the test program itself).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qeptest {

struct ProgramRun {
    bool exited = false;  // false: still running at the hang guard (killed)
    int status = 0;       // as waitpid reports it
    std::string output;   // what the child wrote to stdout
    std::string errors;   // what it wrote to stderr, when asked for (ProgramRunOptions)
};

struct ProgramRunOptions {
    // The child's stderr is a pipe whose reader has gone before the child starts.
    bool closedStderr = false;
    // The child's stderr is read into ProgramRun::errors (otherwise it is the test's own).
    bool readStderr = false;
};

// Starts `program` with `args` and the environment additions (before the inherited environment,
// so they win), its stdout on a pipe (`*out`, closed by the caller); the child's id, or -1. With
// `options.readStderr` its stderr is on another pipe, `*err`.
pid_t SpawnBuiltProgram(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, int* out, const ProgramRunOptions& options = {},
                        int* err = nullptr);

// Runs `program` with `args` and the environment additions, as SpawnBuiltProgram starts it. The wait ends when the child closes its stdout, which it does only by ending;
// the limit is a hang guard.
ProgramRun RunBuiltProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const ProgramRunOptions& options = {});

// Reads the output of a child SpawnBuiltProgram started (`out`) into `*seen` until it holds
// `text`: for a child that says where it is. False when the child closed its output first, or at
// the hang guard.
bool ReadBuiltProgramUntil(int out, const std::string& text, std::string* seen);

// The rest of a run SpawnBuiltProgram started: reads the child's stdout (`out`, after `seen`)
// and stderr (`err`, or -1) until it closes them, closes both and waits for its status, as
// RunBuiltProgram does. For several children at once: start them all, then finish each.
ProgramRun FinishBuiltProgram(pid_t pid, int out, int err = -1, const std::string& seen = "");

// The directory of the running test program, where the build's child programs are.
std::string BuiltProgramDir();

// "exit 0", "signal 13", "exit 1 after ...": how the child ended, for messages.
std::string DescribeRun(const ProgramRun& child);

}  // namespace qeptest
