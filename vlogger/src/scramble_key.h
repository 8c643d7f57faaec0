// The key that scrambles log files. Scrambling only keeps casual readers from reading the
// files: the key ships inside every binary and each line starts with known text, so anyone
// can recover it. Never log anything secret. Override at build time with
// -DQEP_LOG_SCRAMBLE_KEY=xyz (three characters).
#pragma once

namespace vlogger {

#ifdef QEP_LOG_SCRAMBLE_KEY
inline constexpr char kLogScrambleKey[] = QEP_LOG_SCRAMBLE_KEY;
#else
inline constexpr char kLogScrambleKey[] = "Qe7";
#endif

static_assert(sizeof(kLogScrambleKey) == 4, "the log scramble key has three characters");

}  // namespace vlogger
