// Process-wide state of the simulated OHAudio device: settings, registries, faults, call log.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ohaudio/native_audio_device_base.h"
#include "ohaudio/native_audiostream_base.h"
#include "platform/ohaudio/sim_pcm.h"
#include "platform/ohaudio/sim_source.h"
#include "qepsim/qepsim.h"

template <typename T>
class NoDestructor;

namespace ohsim {

class Stream;

struct ChunkConfig {
    enum Mode { Ms, Bytes, Random } mode = Ms;
    int ms = 10;
    int bytes = 0;
    int minBytes = 0;
    int maxBytes = 0;
    uint32_t seed = 1;
};

// Settings are replaced as a whole (copy on write) so that stream threads read a snapshot.
struct Config {
    int grantedRate[3] = {};  // indexed by stream type; 0 grants the request
    int grantedChannels[3] = {};
    SourceConfig source;
    uint64_t sourceGeneration = 0;
    // QEPSIM_* variables whose values could not be used. The streams they set up fail to start
    // rather than run without them (a microphone delivering silence nobody asked for, a
    // pacing nobody asked for); the matching qepsim_* setter takes its variable out.
    std::set<std::string> unusable;
    ChunkConfig chunk[3];
    std::string renderFile;
    bool neverPull = false;
    double pacing = 1.0;
    bool manual = false;
    uint64_t pacingGeneration = 0;
    bool trace = false;
    bool accountCpu = false;
    qepsim_render_tap tap = nullptr;
    void* tapUser = nullptr;
};

// What a builder holds and a stream is generated from.
struct StreamSettings {
    int type = 0;
    int rate = 48000;
    int channels = 2;
    int sampleFormat = AUDIOSTREAM_SAMPLE_S16LE;
    int encodingType = AUDIOSTREAM_ENCODING_TYPE_RAW;
    int usage = AUDIOSTREAM_USAGE_MUSIC;
    int latencyMode = AUDIOSTREAM_LATENCY_MODE_NORMAL;
    int interruptMode = AUDIOSTREAM_INTERRUPT_MODE_SHARE;
    int sourceType = AUDIOSTREAM_SOURCE_TYPE_MIC;
    OH_AudioRenderer_Callbacks rendererCallbacks = {};
    OH_AudioCapturer_Callbacks capturerCallbacks = {};
    void* userData = nullptr;
    bool hasCallbacks = false;
};

// Inspection record of one builder or stream; outlives it.
class Record {
public:
    qepsim_stream_info Get() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return info_;
    }
    template <typename F>
    void Update(F f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        f(info_);
    }

private:
    mutable std::mutex mutex_;
    qepsim_stream_info info_ = {};
};

qepsim_stream_info InfoFrom(int id, const StreamSettings& s);

struct RoutingDevice {
    int type;
    std::vector<uint32_t> rates;
};

class Sim {
public:
    static Sim& Get();

    std::shared_ptr<const Config> config() const;
    template <typename F>
    void Update(F f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto next = std::make_shared<Config>(*config_);
        f(*next);
        config_ = next;
    }
    void Reset();
    int ApplyEnv();

    int NextId() { return nextId_.fetch_add(1) + 1; }

    // True (and the error to return) when an injected fault consumes this call.
    bool TakeFault(int op, int type, int* error);
    void SetFault(int op, int type, int n, int error);

    void Log(const char* op, int type, int id, int result);
    std::string CallLog() const;

    void AddBuilder(const std::shared_ptr<Record>& record);
    void BuilderDestroyed() { liveBuilders_.fetch_sub(1); }
    int LiveBuilders() const { return liveBuilders_.load(); }
    std::vector<std::shared_ptr<Record>> Builders() const;

    void AddStream(const std::shared_ptr<Record>& record, const std::shared_ptr<Stream>& stream);
    void RemoveLive(const Stream* stream);
    std::vector<std::shared_ptr<Stream>> LiveStreams(int type) const;
    std::vector<std::shared_ptr<Record>> Streams() const;

    // Appends pulled render data to the sink file, when there is one.
    void WriteRender(const std::string& path, const void* data, int bytes, int rate, int channels);

    std::vector<RoutingDevice> RoutingDevices(bool input) const;
    // Back to the default device lists, or to empty ones.
    void RoutingReset(bool empty);
    void CloseSink();
    void RoutingAdd(bool input, RoutingDevice device);

private:
    friend class ::NoDestructor<Sim>;
    Sim();
    // At exit: ends every stream's thread and closes the render file; nothing in a forked child,
    // which has none of those threads and must not finish the parent's file.
    void StopAll();

    // The process whose threads run the streams: the one that made the simulator.
    const pid_t owner_;

    mutable std::mutex mutex_;
    std::shared_ptr<const Config> config_;
    std::atomic<int> nextId_{0};
    std::atomic<int> liveBuilders_{0};
    struct Fault {
        int count = 0;
        int error = 0;
    };
    std::map<std::pair<int, int>, Fault> faults_;
    std::vector<std::string> calls_;
    std::vector<std::shared_ptr<Record>> builders_;
    std::vector<std::shared_ptr<Record>> streams_;
    std::vector<std::shared_ptr<Stream>> live_;
    std::vector<RoutingDevice> inputs_;
    std::vector<RoutingDevice> outputs_;

    std::mutex sinkMutex_;
    std::string sinkPath_;
    bool sinkFailed_ = false;  // sinkPath_ could not be written: reported once, then left alone
    WavWriter sink_;
};

const char* TypeName(int type);

// The unusable variables that keep a stream of `type` from starting, joined by ", "; empty
// when none does.
std::string UnusableFor(const Config& config, int type);

}  // namespace ohsim
