// One simulated renderer or capturer with the thread that makes its callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/ohaudio/sim_state.h"

namespace ohsim {

class Stream {
public:
    // `handle` is the pointer handed to the client and passed back in callbacks.
    Stream(int id, const StreamSettings& settings, int grantedRate, int grantedChannels, bool leaveNew,
           std::shared_ptr<Record> record);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void SetHandle(void* handle) { handle_ = handle; }
    // False when its thread cannot be made.
    bool Launch();

    int id() const { return id_; }
    int type() const { return settings_.type; }
    int rate() const { return rate_; }
    int channels() const { return channels_; }
    const StreamSettings& settings() const { return settings_; }
    int State();

    OH_AudioStream_Result Start();
    OH_AudioStream_Result Pause();
    OH_AudioStream_Result Stop();
    // Ends the thread; ILLEGAL_STATE when called from the stream's own callbacks.
    OH_AudioStream_Result Shutdown();

    // Manual stepping: k ticks on the stream thread; returns the data callbacks made.
    int Step(int k);
    void Wake();
    std::shared_ptr<Record> record() const { return record_; }
    // Applies a forced interrupt's state change, then runs the event on the stream thread.
    bool Interrupt(int forceType, int hint);
    bool StreamEvent(int event);
    bool Error(int error);

private:
    using Clock = std::chrono::steady_clock;
    bool Post(std::function<void()> fn);
    void Run();
    bool OnOwnThread() const { return std::this_thread::get_id() == threadId_; }
    // Joins the stream's thread once, whoever asks first: a release and the simulator's exit
    // clean-up may ask at the same time.
    void JoinThread();
    void WaitIdle(std::unique_lock<std::mutex>& lock);
    void SetState(int state);
    int ChunkFrames(const Config& config);
    void Tick(std::unique_lock<std::mutex>& lock, const Config& config);
    void TickOrFail(std::unique_lock<std::mutex>& lock, const Config& config);

    const int id_;
    const StreamSettings settings_;
    const int rate_;
    const int channels_;
    const std::shared_ptr<Record> record_;
    void* handle_ = nullptr;

    std::mutex mutex_;
    std::condition_variable cv_;
    int state_;
    bool quit_ = false;
    bool busy_ = false;  // inside a data callback
    std::deque<std::function<void()>> events_;
    uint64_t eventsPosted_ = 0;
    uint64_t eventsTaken_ = 0;  // by the stream's thread, for delivery
    uint64_t eventsDone_ = 0;
    int stepsWanted_ = 0;
    uint64_t stepsDone_ = 0;
    int64_t callbacks_ = 0;

    // Pacing: chunk n is due at base + (frames before it) / rate / factor.
    bool rebase_ = true;
    Clock::time_point base_;
    int64_t framesSinceBase_ = 0;
    uint64_t pacingGeneration_ = 0;
    int pendingFrames_ = 0;

    // Used on the stream thread only.
    std::unique_ptr<SourceReader> reader_;
    uint64_t sourceGeneration_ = 0;
    std::mt19937 chunkRng_;
    int64_t chunkSeed_ = -1;
    std::vector<int16_t> buffer_;

    std::thread thread_;
    std::thread::id threadId_;  // set by Launch, before any other thread sees the stream
    std::mutex joinMutex_;
};

}  // namespace ohsim
