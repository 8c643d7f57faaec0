#include "api/audio_context.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <hilog/log.h>

#include "api/version.h"
#include "base/directory.h"
#include "base/no_destructor.h"
#include "base/process_owner.h"
#include "base/queue_runner.h"
#include "vlogger/src/logger_factory.h"
#include "vlogger/src/scramble_key.h"

namespace {

constexpr const char* kFullVersion = QEP_AUDIO_VERSION "-feature-250630-070859-21b8c4b1ff";

void ReleaseContext();

// How long the exit waits for the library at most: far longer than a shut-down and the 8192
// lines the log writer may hold take, and short enough that a thread stuck in a callback, a
// platform call or a hung file system never holds the process. Half a second short of the 5 s
// the exit is promised to take at most: the rest of the exit is not free either (Node's own
// teardown before the at-exit handlers, a timed wait woken late on a busy machine, the threads'
// stacks given back), and took up to a few hundred milliseconds of a loaded machine.
constexpr std::chrono::milliseconds kExitWait(4500);
// The last part of it is the log writer's alone: an engine thread that never answers spends
// all it is given, and the writer must still write what is queued (that line among it).
constexpr std::chrono::milliseconds kWriterShare(2000);

AudioContext* MakeContext()
{
    static NoDestructor<AudioContext> context;
    // The library's threads are made from here on, in this process.
    ClaimProcess();
    std::atexit(ReleaseContext);
    return context.get();
}

// Drops the wrapper first (it shuts an engine still present down and stops "qep_audio_mt"
// while the logger still writes), then the logger, which writes everything pending in what is
// left of kExitWait. The context object itself stays so that late calls find it released.
void ReleaseContext()
{
    // A forked child has none of the threads the release stops, and may find their locks
    // taken: its exit leaves the library as it is.
    if (InForkedChild()) return;
    AudioContext& context = GetAudioContext();
    std::shared_ptr<ContextEngine> engine;
    {
        std::lock_guard<std::mutex> lock(context.engine_mutex);
        context.released = true;
        engine = std::atomic_exchange(&context.engine, std::shared_ptr<ContextEngine>());
    }
    // "qep_audio_mt" stuck (in a callback or a platform call): the wrapper stays for it instead
    // of being destroyed under it, and the process exits without joining it.
    if (engine && !engine->ShutdownForExit()) context.stuck_engine = std::move(engine);
    engine.reset();
    {
        std::lock_guard<std::mutex> lock(context.pending_mutex);
        context.pending_errors.clear();
    }
    std::shared_ptr<LoggerSettings> settings;
    {
        std::lock_guard<std::mutex> lock(context.logger_mutex);
        settings = std::atomic_load(&context.settings);
    }
    if (settings) {
        SetQueueRunnerLogSink(nullptr);
        std::shared_ptr<vlogger::AsyncLogger> logger =
            std::atomic_exchange(&settings->logger, std::shared_ptr<vlogger::AsyncLogger>());
        // A log writer stuck in the file system (a hung disk or network home) must not hold the
        // exit: it is left to finish alone, and what it uses is kept for it.
        if (logger && !logger->stop(ExitWaitLeft())) context.stuck_logger = std::move(logger);
    }
}

void QueueRunnerLogSinkToFront(int level, const char* module, int line, const char* text)
{
    const char* tag = module != nullptr ? module : "";
    LogFront(MakeLogTags(tag), level, tag, line, text != nullptr ? text : "");
}

}  // namespace

std::chrono::milliseconds ExitWaitLeft()
{
    static const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + kExitWait;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::chrono::milliseconds EngineExitWaitLeft()
{
    return std::max(ExitWaitLeft() - kWriterShare, std::chrono::milliseconds(0));
}

AudioContext& GetAudioContext()
{
    static AudioContext* context = MakeContext();
    return *context;
}

std::shared_ptr<ContextEngine> GetContextEngine(std::shared_ptr<ContextEngine> (*make)())
{
    AudioContext& context = GetAudioContext();
    std::lock_guard<std::mutex> lock(context.engine_mutex);
    if (context.released) return nullptr;
    std::shared_ptr<ContextEngine> engine = std::atomic_load(&context.engine);
    if (!engine) {
        engine = make();
        std::atomic_store(&context.engine, engine);
    }
    return engine;
}

std::shared_ptr<ContextEngine> PeekContextEngine()
{
    return std::atomic_load(&GetAudioContext().engine);
}

std::shared_ptr<LoggerSettings> GetLogger()
{
    AudioContext& context = GetAudioContext();
    std::shared_ptr<LoggerSettings> settings = std::atomic_load(&context.settings);
    if (settings) return settings;
    std::lock_guard<std::mutex> lock(context.logger_mutex);
    settings = std::atomic_load(&context.settings);
    if (settings) return settings;
    settings = std::make_shared<LoggerSettings>();
    settings->scramble_key = vlogger::kLogScrambleKey;
    // Stored before set-up, so the set-up's own line finds the settings without the mutex.
    std::atomic_store(&context.settings, settings);
    if (context.log_directory.empty()) context.log_directory = DefaultLogDirectory();
    if (context.log_size_limit == 0) context.log_size_limit = kLogSizeLimit;
    InitLogger(*settings, context, context.log_size_limit);
    return settings;
}

std::string CapLogText(const std::string& text)
{
    if (text.size() <= kMaxLogTextBytes) return text;
    size_t keep = kMaxLogTextBytes;
    // Not inside a UTF-8 sequence: back to the byte that starts one.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return text.substr(0, keep) + "...(" + std::to_string(text.size()) + " bytes)";
}

void LogFront(const vlogger::LogTags& tags, int32_t level, const char* file_tag, int32_t line,
              const std::string& text)
{
    std::shared_ptr<LoggerSettings> settings = GetLogger();
    std::shared_ptr<vlogger::AsyncLogger> logger = settings ? settings->Logger() : nullptr;
    settings.reset();
    // Outside text (paths, configuration, engine lines that carry them) must not start a line
    // of its own: control characters are escaped here, for every line of the log file. Nor may
    // it make a line longer than a log file holds.
    if (logger)
        logger->log(tags, static_cast<vlogger::LogLevel>(level), file_tag, line,
                    EscapeControlChars(CapLogText(text)));
}

void ReportLoggerError(const std::string& text)
{
    AudioContext& context = GetAudioContext();
    // Read without the engine mutex: this runs under the logger mutex, and the wrapper's
    // construction logs under the engine mutex.
    std::shared_ptr<ContextEngine> engine = std::atomic_load(&context.engine);
    if (engine) {
        engine->RaiseError(15, text);
        return;
    }
    std::lock_guard<std::mutex> lock(context.pending_mutex);
    context.pending_errors.push_back(text);
}

void FlushLoggerErrors()
{
    AudioContext& context = GetAudioContext();
    std::vector<std::string> pending;
    {
        std::lock_guard<std::mutex> lock(context.pending_mutex);
        pending.swap(context.pending_errors);
    }
    if (pending.empty()) return;
    std::shared_ptr<ContextEngine> engine = std::atomic_load(&context.engine);
    if (!engine) return;
    for (const std::string& text : pending) engine->RaiseError(15, text);
}

void InitLogger(LoggerSettings& settings, AudioContext& context, uint64_t size)
{
    if (context.log_directory.empty()) return;
    if (settings.directory == context.log_directory && settings.size == size) return;
    settings.directory = NormaliseLogDirectory(context.log_directory);
    settings.size = size;
    std::string refused;
    std::shared_ptr<vlogger::Sink> sink =
        CreateRotatingFileSink(settings.directory + "/" + settings.file_name, size, settings.file_count,
                               settings.scramble_key, 0, &refused);
    if (!sink) {
        // The reason names the file and what kept the library from it. Audio goes on without a
        // log, so nothing here is fatal.
        const std::string invalid = "[KWT] error: Invalid log path: " +
                                    EscapeControlChars(refused.empty() ? settings.directory : refused) +
                                    "; no log is written, audio goes on";
        // To the system log, never to stdout: a process whose stdout is a closed pipe would
        // die of SIGPIPE here.
        OH_LOG_Print(LOG_APP, LOG_ERROR, 0, "VOST_OHOS", "%{public}s", invalid.c_str());
        ReportLoggerError(invalid);
        return;
    }
    std::atomic_store(&settings.logger, std::shared_ptr<vlogger::AsyncLogger>());
    std::shared_ptr<vlogger::AsyncLogger> logger = CreateAsyncLogger(&sink, 1);
    std::atomic_store(&settings.logger, logger);
    if (!logger) {
        ReportLoggerError("KWT logger init failed!");
        return;
    }
    // A log file that stops taking lines (disk full, removed and not made again) is said once
    // per streak. The logger's worker must not wait on anything that logs: the report is
    // handed to the wrapper's thread.
    logger->set_error_handler([](const std::string& why) {
        AudioContext& shared = GetAudioContext();
        {
            std::lock_guard<std::mutex> lock(shared.pending_mutex);
            shared.pending_errors.push_back("log file cannot be written: " + why);
        }
        if (std::shared_ptr<ContextEngine> engine = std::atomic_load(&shared.engine))
            engine->PostLoggerErrors();
    });
    logger->set_head_info(std::string("KWT Full Version: ") + GetFullVersion());
    logger->set_rate_limit_interval(5000);
    logger->set_level(vlogger::LogLevel::Debug);
    logger->set_flush_level(vlogger::LogLevel::Debug);
    SetQueueRunnerLogSink(QueueRunnerLogSinkToFront);
    LogFront(MakeLogTags("log"), kLogInfo, "logger", __LINE__,
             FormatString("InitLogger, Log Path: '%s'", EscapeControlChars(settings.directory).c_str()));
}

std::string NormaliseLogDirectory(std::string directory)
{
    for (char& c : directory) {
        if (c == '\\') c = '/';
    }
    if (!directory.empty() && directory.back() == '/') directory.pop_back();
    return directory;
}

std::string LogDirectoryFor(const char* home, const std::string& fallback_base)
{
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/QEPLogs";
    struct stat st;
    if (stat(fallback_base.c_str(), &st) != 0)
        CreateDirectoryPath(fallback_base.c_str(), kPrivateDirectoryMode);
    return fallback_base + "/QEPLogs";
}

std::string DefaultLogDirectory()
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd record;
    struct passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    const char* home = (rc == 0 && found != nullptr) ? found->pw_dir : nullptr;
    return LogDirectoryFor(home, kFallbackLogBase);
}

const char* GetVersion()
{
    return QEP_AUDIO_VERSION;
}

const char* GetFullVersion()
{
    return kFullVersion;
}
