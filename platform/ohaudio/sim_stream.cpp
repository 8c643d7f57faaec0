/*
 * Runs one simulated stream on its own thread, which delivers posted events first and then, while
 * the stream is running, waits until a chunk is due and hands it to the client. Control calls from
 * other threads change the state under mutex_ and wake that thread through cv_; pausing, stopping
 * and shutting down also wait for a data callback in progress. Client callbacks run with mutex_
 * released, so they may call back into the stream, and calls made on the stream's own thread skip
 * the waits that would block on themselves. Launch() has to follow construction before anything is
 * delivered.
 */
#include "platform/ohaudio/sim_stream.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <system_error>

#include "platform/ohaudio/sim_app_state.h"

namespace ohsim {

namespace {
// A stream that falls further behind than this (a debugger, a stalled machine) skips ahead
// instead of delivering a burst.
constexpr auto kMaxLateness = std::chrono::seconds(2);

// Processor time of the calling thread, so time spent blocked does not count. Only the difference
// of two readings on the same thread means anything.
int64_t ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

// Starts no thread. With leaveNew the state is NEW, which Start() refuses.
Stream::Stream(int id, const StreamSettings& settings, int grantedRate, int grantedChannels, bool leaveNew,
               std::shared_ptr<Record> record)
    : id_(id),
      settings_(settings),
      rate_(grantedRate),
      channels_(grantedChannels),
      record_(std::move(record)),
      state_(leaveNew ? AUDIOSTREAM_STATE_NEW : AUDIOSTREAM_STATE_PREPARED)
{
    record_->Update([&](qepsim_stream_info& info) { info.state = state_; });
}

Stream::~Stream()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that Run() cannot miss it between testing quit_ and going to
        // sleep.
        quit_ = true;
    }
    cv_.notify_all();
    if (OnOwnThread()) {
        std::lock_guard<std::mutex> join(joinMutex_);
        if (thread_.joinable()) thread_.detach();
        return;
    }
    JoinThread();
}

// On failure thread_ stays empty, so a later JoinThread has nothing to do.
bool Stream::Launch()
{
    try {
        thread_ = std::thread(&Stream::Run, this);
    } catch (const std::system_error&) {
        return false;  // no thread to be had: the stream cannot be made
    } catch (const std::bad_alloc&) {
        return false;  // out of memory, for the thread's state or for the error that says so
    }
    // thread_ loses its id once it is joined or detached; this copy remains.
    threadId_ = thread_.get_id();
    return true;
}

// Two callers may arrive together: joinMutex_ makes the second wait for the first, after which the
// thread is no longer joinable.
void Stream::JoinThread()
{
    std::lock_guard<std::mutex> join(joinMutex_);
    if (thread_.joinable()) thread_.join();
}

int Stream::State()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// The caller holds mutex_. The record is updated in the same step so that inspection agrees with
// state_, and the notification reaches Run() as well as a waiting Step().
void Stream::SetState(int state)
{
    state_ = state;
    record_->Update([&](qepsim_stream_info& info) { info.state = state; });
    cv_.notify_all();
}

// Returns once no data callback is under way. The wait releases the lock, so other members may
// have changed by then. On the stream's own thread busy_ may belong to the very callback that is
// calling, and waiting would never end.
void Stream::WaitIdle(std::unique_lock<std::mutex>& lock)
{
    if (!OnOwnThread()) cv_.wait(lock, [this] { return !busy_; });
}

// The fault is looked at before the state, so an injected one is used up even by a start that
// would have been illegal.
OH_AudioStream_Result Stream::Start()
{
    std::unique_lock<std::mutex> lock(mutex_);
    int error = 0;
    if (Sim::Get().TakeFault(QEPSIM_OP_START, type(), &error))
        return static_cast<OH_AudioStream_Result>(error);
    // A device that cannot be set up as asked fails like a broken one. The value was named on
    // stderr when it was read; a line per start would repeat it for every stream.
    if (!UnusableFor(*Sim::Get().config(), type()).empty()) return AUDIOSTREAM_ERROR_SYSTEM;
    if (state_ != AUDIOSTREAM_STATE_PREPARED && state_ != AUDIOSTREAM_STATE_STOPPED &&
        state_ != AUDIOSTREAM_STATE_PAUSED)
        return AUDIOSTREAM_ERROR_ILLEGAL_STATE;
    // Time spent stopped or paused must not count as lateness, so the clock starts afresh. A chunk
    // size left from before is dropped too, and the next one follows the current settings.
    rebase_ = true;
    pendingFrames_ = 0;
    SetState(AUDIOSTREAM_STATE_RUNNING);
    return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result Stream::Pause()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ != AUDIOSTREAM_STATE_RUNNING) return AUDIOSTREAM_ERROR_ILLEGAL_STATE;
    // The state changes before the wait, so Run() begins no further chunk while this call waits
    // for the current one.
    SetState(AUDIOSTREAM_STATE_PAUSED);
    WaitIdle(lock);
    return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result Stream::Stop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    int error = 0;
    // An injected failure leaves the stream in its state, still running if it was.
    if (Sim::Get().TakeFault(QEPSIM_OP_STOP, type(), &error))
        return static_cast<OH_AudioStream_Result>(error);
    if (state_ != AUDIOSTREAM_STATE_RUNNING && state_ != AUDIOSTREAM_STATE_PAUSED)
        return AUDIOSTREAM_ERROR_ILLEGAL_STATE;
    SetState(AUDIOSTREAM_STATE_STOPPED);
    WaitIdle(lock);
    return AUDIOSTREAM_SUCCESS;
}

OH_AudioStream_Result Stream::Shutdown()
{
    // The thread cannot join itself, so a callback that tries this gets an error and nothing is
    // changed.
    if (OnOwnThread()) return AUDIOSTREAM_ERROR_ILLEGAL_STATE;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Set before SetState, whose notification then announces both. The join comes after the
        // block because Run() needs mutex_ to leave its loop. A second call finds the thread
        // already joined and succeeds as well.
        quit_ = true;
        SetState(AUDIOSTREAM_STATE_RELEASED);
        WaitIdle(lock);
    }
    JoinThread();
    return AUDIOSTREAM_SUCCESS;
}

// Lets the stream's thread run up to k chunks and waits for them. The result counts callbacks that
// carried data, so it is below k when the source gave nothing or the stream stopped on the way.
int Stream::Step(int k)
{
    if (k <= 0 || OnOwnThread() || !Sim::Get().config()->manual) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ != AUDIOSTREAM_STATE_RUNNING) return 0;
    const int64_t before = callbacks_;
    // Counted from the chunks done so far: with 5 done and k = 3 the wait ends at 8.
    const uint64_t target = stepsDone_ + static_cast<uint64_t>(k);
    stepsWanted_ += k;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stepsDone_ >= target || quit_ || state_ != AUDIOSTREAM_STATE_RUNNING; });
    // Drops steps left over from an early end, which would otherwise run after the next start.
    stepsWanted_ = 0;
    return static_cast<int>(callbacks_ - before);
}

// Gets a sleeping thread to go round its loop and read the settings again, for instance when it
// waits for a due time from the old pacing.
void Stream::Wake()
{
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
}

bool Stream::Post(std::function<void()> fn)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (quit_) return false;
    if (OnOwnThread()) {
        // Queueing here would wait for a thread that is busy with this call, so the event runs at
        // once, unlocked because it may call the stream.
        lock.unlock();
        fn();
        return true;
    }
    events_.push_back(std::move(fn));
    // Events run in order, so one number is enough to recognise this one: the fourth event is over
    // when eventsDone_ reaches 4.
    const uint64_t target = ++eventsPosted_;
    cv_.notify_all();
    // An event the stream's thread has taken is delivered, even when the client releases the
    // stream from within it (a capture error stops the capturer at once): wait for its end.
    cv_.wait(lock, [&] { return eventsDone_ >= target || (quit_ && eventsTaken_ < target); });
    // False means that the stream quit while the event was still in the queue.
    return eventsDone_ >= target;
}

// A forced interrupt changes the state first, so the client finds the stream already paused,
// resumed or stopped when its callback runs. Other force types only deliver the event.
bool Stream::Interrupt(int forceType, int hint)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (quit_) return false;
        if (forceType == AUDIOSTREAM_INTERRUPT_FORCE) {
            if (hint == AUDIOSTREAM_INTERRUPT_HINT_PAUSE && state_ == AUDIOSTREAM_STATE_RUNNING) {
                SetState(AUDIOSTREAM_STATE_PAUSED);
                WaitIdle(lock);
            } else if (hint == AUDIOSTREAM_INTERRUPT_HINT_RESUME && state_ == AUDIOSTREAM_STATE_PAUSED) {
                // Restarts the clock as Start() does, but keeps a chunk size that was already
                // chosen.
                rebase_ = true;
                SetState(AUDIOSTREAM_STATE_RUNNING);
            } else if (hint == AUDIOSTREAM_INTERRUPT_HINT_STOP &&
                       (state_ == AUDIOSTREAM_STATE_RUNNING || state_ == AUDIOSTREAM_STATE_PAUSED)) {
                SetState(AUDIOSTREAM_STATE_STOPPED);
                WaitIdle(lock);
            }
        }
    }
    // Post locks mutex_ itself, hence the block above. An event without a matching callback still
    // counts as delivered.
    return Post([this, forceType, hint] {
        if (!settings_.hasCallbacks) return;
        auto force = static_cast<OH_AudioInterrupt_ForceType>(forceType);
        auto h = static_cast<OH_AudioInterrupt_Hint>(hint);
        if (type() == AUDIOSTREAM_TYPE_RENDERER) {
            if (auto cb = settings_.rendererCallbacks.OH_AudioRenderer_OnInterruptEvent)
                cb(static_cast<OH_AudioRenderer*>(handle_), settings_.userData, force, h);
        } else if (auto cb = settings_.capturerCallbacks.OH_AudioCapturer_OnInterruptEvent) {
            cb(static_cast<OH_AudioCapturer*>(handle_), settings_.userData, force, h);
        }
    });
}

// Leaves state_ alone; reacting to the event is up to the client's callback.
bool Stream::StreamEvent(int event)
{
    return Post([this, event] {
        if (!settings_.hasCallbacks) return;
        auto ev = static_cast<OH_AudioStream_Event>(event);
        if (type() == AUDIOSTREAM_TYPE_RENDERER) {
            if (auto cb = settings_.rendererCallbacks.OH_AudioRenderer_OnStreamEvent)
                cb(static_cast<OH_AudioRenderer*>(handle_), settings_.userData, ev);
        } else if (auto cb = settings_.capturerCallbacks.OH_AudioCapturer_OnStreamEvent) {
            cb(static_cast<OH_AudioCapturer*>(handle_), settings_.userData, ev);
        }
    });
}

// Only reports. A caller that wants the stream stopped changes the state beforehand, as TickOrFail
// does.
bool Stream::Error(int error)
{
    return Post([this, error] {
        if (!settings_.hasCallbacks) return;
        auto err = static_cast<OH_AudioStream_Result>(error);
        if (type() == AUDIOSTREAM_TYPE_RENDERER) {
            if (auto cb = settings_.rendererCallbacks.OH_AudioRenderer_OnError)
                cb(static_cast<OH_AudioRenderer*>(handle_), settings_.userData, err);
        } else if (auto cb = settings_.capturerCallbacks.OH_AudioCapturer_OnError) {
            cb(static_cast<OH_AudioCapturer*>(handle_), settings_.userData, err);
        }
    });
}

int Stream::ChunkFrames(const Config& config)
{
    const ChunkConfig& c = config.chunk[type()];
    // Two bytes per sample: 960 bytes of stereo are 960 / 4 = 240 frames.
    const int blockAlign = channels_ * 2;
    int frames;
    switch (c.mode) {
        case ChunkConfig::Bytes: frames = c.bytes / blockAlign; break;
        case ChunkConfig::Random: {
            // Seeds only when the seed has changed, so the sequence of sizes continues from chunk
            // to chunk.
            if (chunkSeed_ != static_cast<int64_t>(c.seed)) {
                chunkRng_.seed(c.seed);
                chunkSeed_ = c.seed;
            }
            std::uniform_int_distribution<int> pick(c.minBytes, c.maxBytes);
            frames = pick(chunkRng_) / blockAlign;
            break;
        }
        // 48000 Hz and 10 ms give 480 frames; fractions are cut, so 44100 Hz and 1 ms give 44. The
        // product is 64-bit because 384000 Hz times 10000 ms would overflow an int.
        default: frames = static_cast<int>(static_cast<int64_t>(rate_) * c.ms / 1000); break;
    }
    // Zero frames would never move the clock on, and pendingFrames_ uses 0 for "not chosen yet".
    return std::max(1, frames);
}

// Entered and left with the lock held, but released in between for the client's callback. `config`
// is the caller's snapshot, so one chunk is made under one set of settings.
void Stream::Tick(std::unique_lock<std::mutex>& lock, const Config& config)
{
    // A paced run has chosen the size already, to work out the due time; a manual step usually
    // chooses it here.
    const int frames = pendingFrames_ > 0 ? pendingFrames_ : ChunkFrames(config);
    pendingFrames_ = 0;
    // Raised before the unlock, so a Pause() that gets the mutex next sees that it has to wait.
    busy_ = true;
    lock.unlock();

    // Zeroed each time, so a renderer callback that writes nothing yields silence and not the
    // previous chunk.
    buffer_.assign(static_cast<size_t>(frames) * static_cast<size_t>(channels_), 0);
    int bytes = 0;
    int64_t callbackCpu = 0;
    if (type() == AUDIOSTREAM_TYPE_CAPTURER) {
        if (!reader_ || sourceGeneration_ != config.sourceGeneration) {
            reader_ = std::make_unique<SourceReader>(config.source, rate_, channels_);
            sourceGeneration_ = config.sourceGeneration;
        }
        const int got = reader_->Read(buffer_.data(), frames);
        auto cb = settings_.capturerCallbacks.OH_AudioCapturer_OnReadData;
        // The source may give fewer frames than asked for, and the client is told the real size.
        // With none there is no callback.
        if (got > 0 && cb) {
            bytes = got * channels_ * 2;
            const int64_t t0 = config.accountCpu ? ThreadCpuNs() : 0;
            cb(static_cast<OH_AudioCapturer*>(handle_), settings_.userData, buffer_.data(), bytes);
            if (config.accountCpu) callbackCpu = ThreadCpuNs() - t0;
        }
    } else if (!config.neverPull && !AppInBackground()) {
        // Not while the app is in the background: the platform holds its renderers then.
        auto cb = settings_.rendererCallbacks.OH_AudioRenderer_OnWriteData;
        if (cb) {
            bytes = frames * channels_ * 2;
            const int64_t t0 = config.accountCpu ? ThreadCpuNs() : 0;
            cb(static_cast<OH_AudioRenderer*>(handle_), settings_.userData, buffer_.data(), bytes);
            if (config.accountCpu) callbackCpu = ThreadCpuNs() - t0;
            // After the callback, because it is the client that fills the buffer.
            Sim::Get().WriteRender(config.renderFile, buffer_.data(), bytes, rate_, channels_);
            if (config.tap) config.tap(config.tapUser, id_, buffer_.data(), bytes, rate_, channels_);
        }
    }
    if (bytes > 0) {
        record_->Update([&](qepsim_stream_info& info) {
            info.bytes += bytes;
            info.callbacks += 1;
            info.callback_cpu_ns += callbackCpu;
        });
    }

    lock.lock();
    busy_ = false;
    // Counts the frames even when nothing was delivered, so that a stalled source or a held
    // renderer does not stop the clock.
    framesSinceBase_ += frames;
    if (bytes > 0) ++callbacks_;
    cv_.notify_all();
}

void Stream::TickOrFail(std::unique_lock<std::mutex>& lock, const Config& config)
{
    try {
        Tick(lock, config);
    } catch (const std::bad_alloc&) {
        // A chunk that cannot be made stops the stream, which reports an error like a broken
        // device; a new start tries again.
        if (!lock.owns_lock()) lock.lock();
        busy_ = false;
        SetState(AUDIOSTREAM_STATE_STOPPED);
        // Error() runs the callback directly on this thread and locks mutex_ on the way, so it
        // must be free here.
        lock.unlock();
        std::fprintf(stderr, "qepsim: stream %d stopped: out of memory\n", id_);
        Error(AUDIOSTREAM_ERROR_SYSTEM);
        lock.lock();
    }
}

void Stream::Run()
{
    // Linux allows 15 characters and a terminator in a thread name; snprintf cuts a longer one,
    // which pthread_setname_np would reject.
    char name[16];
    std::snprintf(name, sizeof name, "ohsim_%s_%d", type() == AUDIOSTREAM_TYPE_RENDERER ? "rnd" : "cap", id_);
    pthread_setname_np(pthread_self(), name);

    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        // Events go before data and are served in any state, so a paused stream still gets its
        // interrupts.
        if (!events_.empty()) {
            std::function<void()> fn = std::move(events_.front());
            events_.pop_front();
            ++eventsTaken_;
            lock.unlock();
            fn();
            lock.lock();
            ++eventsDone_;
            cv_.notify_all();
            continue;
        }
        if (state_ != AUDIOSTREAM_STATE_RUNNING) {
            // Needs no predicate: the loop tests everything again after each wake-up.
            cv_.wait(lock);
            continue;
        }
        const std::shared_ptr<const Config> config = Sim::Get().config();
        if (config->manual) {
            if (stepsWanted_ > 0) {
                --stepsWanted_;
                TickOrFail(lock, *config);
                // Counted after the chunk, and even if it failed, since Step() waits for this
                // number.
                ++stepsDone_;
                cv_.notify_all();
            } else {
                cv_.wait(lock);
            }
            continue;
        }
        // Chosen before the wait and kept across wake-ups; otherwise each one would draw a new
        // random size and move the due time.
        if (pendingFrames_ == 0) pendingFrames_ = ChunkFrames(*config);
        const Clock::time_point now = Clock::now();
        if (rebase_ || pacingGeneration_ != config->pacingGeneration) {
            base_ = now;
            framesSinceBase_ = 0;
            rebase_ = false;
            pacingGeneration_ = config->pacingGeneration;
        }
        if (config->pacing > 0.0) {
            // A capturer delivers once a chunk has been "recorded"; a renderer asks ahead.
            const int64_t frames =
                framesSinceBase_ + (type() == AUDIOSTREAM_TYPE_CAPTURER ? pendingFrames_ : 0);
            // A capturer at 48000 Hz with a 480-frame chunk and a pacing of 2 is first due 5 ms
            // after base_. Counting from a fixed base keeps wake-up delays from adding up.
            const auto offset =
                std::chrono::duration<double>(static_cast<double>(frames) / rate_ / config->pacing);
            const Clock::time_point due = base_ + std::chrono::duration_cast<Clock::duration>(offset);
            if (now < due) {
                // A notification may end the wait early, so the loop starts over and looks at
                // quit_, events and state before delivering.
                cv_.wait_until(lock, due);
                continue;
            }
            // Five seconds late, the base moves on by five seconds and this chunk is due now. Up
            // to two seconds the base stays and the missed chunks follow without a wait.
            if (now - due > kMaxLateness) base_ += now - due;
        }
        TickOrFail(lock, *config);
    }
}

}  // namespace ohsim
