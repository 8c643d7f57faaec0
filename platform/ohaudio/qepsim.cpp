// The qepsim_* control API of the simulated device.
#include "qepsim/qepsim.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "platform/ohaudio/sim_app_state.h"
#include "platform/ohaudio/sim_stream.h"

using ohsim::Config;
using ohsim::Sim;

namespace {

// Guards the arrays in Config that are indexed by stream type, so callers test it before they
// touch the configuration. It rejects 0, which means that calls accepting 0 have to allow for it
// themselves.
bool ValidType(int type)
{
    return type == QEPSIM_RENDERER || type == QEPSIM_CAPTURER;
}

// Each source change goes through here, so the generation count moves on with every edit, even one
// that stores the same values. `f` and its captured locals are held by reference, which relies on
// Update running the lambda before it returns.
void SetSource(const std::function<void(ohsim::SourceConfig&)>& f)
{
    Sim::Get().Update([&](Config& c) {
        f(c.source);
        ++c.sourceGeneration;
        // A source set here replaces one the environment could not give.
        for (const char* v :
             {"QEPSIM_CAPTURE_FILE", "QEPSIM_CAPTURE_SIGNAL", "QEPSIM_CAPTURE_SECONDS", "QEPSIM_CAPTURE_END"})
            c.unusable.erase(v);
    });
}

int CopyRecord(const std::vector<std::shared_ptr<ohsim::Record>>& records, int index,
               qepsim_stream_info* info)
{
    // The negative test has to come before the cast: -1 as size_t would be a huge number. An index
    // equal to the size is refused too, so an empty list fails for any index.
    if (!info || index < 0 || static_cast<size_t>(index) >= records.size()) return -1;
    *info = records[static_cast<size_t>(index)]->Get();
    return 0;
}

// The variable that sets up what a stream of `type` was just given in code.
const char* VariableOf(int type, const char* capture, const char* render)
{
    return type == QEPSIM_CAPTURER ? capture : render;
}

// Streams sleeping under the old pacing re-read it.
void WakeAll()
{
    for (const auto& s : Sim::Get().LiveStreams(0)) s->Wake();
}

}  // namespace

extern "C" {

// The configuration is reset first, so app-state listeners run after that. They are called only if
// the app was in the background, and with the app-state mutex held, so a listener must not call
// back into functions that take it.
void qepsim_reset(void)
{
    Sim::Get().Reset();
    ohsim::ResetAppState();
}

int qepsim_apply_env(void)
{
    return Sim::Get().ApplyEnv();
}

// Zero passes the check for both rate and channels, and both are stored together, so a call cannot
// change one and keep the other. The type is checked first because it indexes both arrays.
int qepsim_set_granted_format(int stream_type, int rate, int channels)
{
    if (!ValidType(stream_type) || rate < 0 || rate > 768000 || channels < 0 || channels > 16) return -1;
    Sim::Get().Update([&](Config& c) {
        c.grantedRate[stream_type] = rate;
        c.grantedChannels[stream_type] = channels;
        c.unusable.erase(VariableOf(stream_type, "QEPSIM_CAPTURE_FORMAT", "QEPSIM_RENDER_FORMAT"));
    });
    return 0;
}

// The file is read and decoded before the configuration is touched, so a failed load leaves the
// current source in place. Only the clip is replaced: signal parts added earlier stay stored,
// ignored by SourceReader while a clip is set.
int qepsim_set_capture_file(const char* wav_path)
{
    if (!wav_path) return -1;
    auto clip = ohsim::LoadWav(wav_path);
    if (!clip) return -1;
    SetSource([&](ohsim::SourceConfig& s) { s.clip = clip; });
    return 0;
}

int qepsim_set_capture_pcm(const int16_t* samples, int frames, int rate, int channels)
{
    // A null pointer is accepted only with zero frames, which makes an empty clip. SourceReader
    // divides by the channel count, so it must be at least 1.
    if ((!samples && frames > 0) || frames < 0 || rate < 1000 || rate > 768000 || channels < 1 ||
        channels > 16)
        return -1;
    // The samples are copied, so the caller may free its buffer after the call. Both factors are
    // widened first because the product of two ints could overflow, for example 200000000 frames
    // of 16 channels.
    ohsim::Samples copy(samples, samples + static_cast<size_t>(frames) * static_cast<size_t>(channels));
    auto clip = std::make_shared<ohsim::PcmClip>(std::move(copy), rate, channels);
    SetSource([&](ohsim::SourceConfig& s) { s.clip = clip; });
    return 0;
}

// Starts a new generated signal: with no clip and no parts the source is silence until parts are
// added. Zero, negative and NaN lengths all become 0, which is endless. The end mode is kept.
void qepsim_capture_signal_clear(double seconds)
{
    SetSource([&](ohsim::SourceConfig& s) {
        s.clip.reset();
        s.parts.clear();
        s.seconds = seconds > 0.0 ? seconds : 0.0;
    });
}

// Adds to the parts already stored, so two calls give the sum of two sines. Parts from before a
// clip was set come back as well; qepsim_capture_signal_clear gives a fresh start.
int qepsim_capture_add_sine(double hz, double dbfs)
{
    // The comparisons are written as negated ranges so that NaN, for which each comparison is
    // false, is rejected.
    if (!(hz >= 0.0 && hz < 384000.0) || !(dbfs <= 20.0)) return -1;
    SetSource([&](ohsim::SourceConfig& s) {
        s.clip.reset();
        ohsim::SignalPart p;
        p.kind = ohsim::SignalPart::Sine;
        p.hz = hz;
        p.dbfs = dbfs;
        s.parts.push_back(p);
    });
    return 0;
}

// Joins the existing parts in the same way as a sine. The seed makes the noise repeatable, and two
// noise parts of the same kind and seed produce identical samples that add up in step.
int qepsim_capture_add_noise(int kind, double dbfs, uint32_t seed)
{
    if ((kind != QEPSIM_NOISE_WHITE && kind != QEPSIM_NOISE_PINK) || !(dbfs <= 20.0)) return -1;
    SetSource([&](ohsim::SourceConfig& s) {
        s.clip.reset();
        ohsim::SignalPart p;
        p.kind = kind == QEPSIM_NOISE_WHITE ? ohsim::SignalPart::WhiteNoise : ohsim::SignalPart::PinkNoise;
        p.dbfs = dbfs;
        p.seed = seed;
        s.parts.push_back(p);
    });
    return 0;
}

int qepsim_set_capture_end(int end_mode)
{
    if (end_mode < QEPSIM_END_LOOP || end_mode > QEPSIM_END_STALL) return -1;
    // The cast needs the QEPSIM_END_* values to stay equal to those of ohsim::EndMode, from Loop
    // at 0 to Stall at 2.
    SetSource([&](ohsim::SourceConfig& s) { s.end = static_cast<ohsim::EndMode>(end_mode); });
    return 0;
}

int qepsim_set_chunk_ms(int stream_type, int ms)
{
    if (!ValidType(stream_type) || ms < 1 || ms > 10000) return -1;
    Sim::Get().Update([&](Config& c) {
        // Starting from a default ChunkConfig drops what an earlier byte or random setting left
        // behind. The mode is not set here, so this call depends on the default mode being the one
        // that uses `ms`.
        c.chunk[stream_type] = ohsim::ChunkConfig{};
        c.chunk[stream_type].ms = ms;
        c.unusable.erase(VariableOf(stream_type, "QEPSIM_CAPTURE_CHUNK", "QEPSIM_RENDER_CHUNK"));
    });
    return 0;
}

int qepsim_set_chunk_bytes(int stream_type, int bytes)
{
    if (!ValidType(stream_type) || bytes < 1 || bytes > (1 << 24)) return -1;
    Sim::Get().Update([&](Config& c) {
        c.chunk[stream_type] = ohsim::ChunkConfig{};
        c.chunk[stream_type].mode = ohsim::ChunkConfig::Bytes;
        c.chunk[stream_type].bytes = bytes;
        c.unusable.erase(VariableOf(stream_type, "QEPSIM_CAPTURE_CHUNK", "QEPSIM_RENDER_CHUNK"));
    });
    return 0;
}

// Equal bounds are allowed and leave a single possible size. The upper limit is 16777216 bytes, as
// for fixed byte chunks, and checking max against min keeps the range from being reversed.
int qepsim_set_chunk_random(int stream_type, int min_bytes, int max_bytes, uint32_t seed)
{
    if (!ValidType(stream_type) || min_bytes < 1 || max_bytes < min_bytes || max_bytes > (1 << 24)) return -1;
    Sim::Get().Update([&](Config& c) {
        c.chunk[stream_type] = ohsim::ChunkConfig{};
        c.chunk[stream_type].mode = ohsim::ChunkConfig::Random;
        c.chunk[stream_type].minBytes = min_bytes;
        c.chunk[stream_type].maxBytes = max_bytes;
        c.chunk[stream_type].seed = seed;
        c.unusable.erase(VariableOf(stream_type, "QEPSIM_CAPTURE_CHUNK", "QEPSIM_RENDER_CHUNK"));
    });
    return 0;
}

int qepsim_set_render_file(const char* wav_path)
{
    // A null path is stored as an empty string, since building a std::string from null is
    // undefined. The new path is in place before the sink is closed.
    Sim::Get().Update([&](Config& c) { c.renderFile = wav_path ? wav_path : ""; });
    Sim::Get().CloseSink();
    return 0;
}

void qepsim_set_render_never_pull(int never_pull)
{
    Sim::Get().Update([&](Config& c) {
        c.neverPull = never_pull != 0;
        c.unusable.erase("QEPSIM_RENDER_NEVER_PULL");
    });
}

void qepsim_set_render_tap(qepsim_render_tap tap, void* user)
{
    Sim::Get().Update([&](Config& c) {
        c.tap = tap;
        c.tapUser = user;
    });
}

// Choosing a factor also leaves manual mode. The generation is raised inside the update and the
// streams are woken after it, so a woken stream finds the new values. NaN fails the range test.
int qepsim_set_pacing(double factor)
{
    if (!(factor >= 0.0 && factor <= 1e6)) return -1;
    Sim::Get().Update([&](Config& c) {
        c.pacing = factor;
        c.manual = false;
        ++c.pacingGeneration;
        c.unusable.erase("QEPSIM_PACING");
    });
    WakeAll();
    return 0;
}

void qepsim_set_cpu_accounting(int on)
{
    Sim::Get().Update([&](Config& c) { c.accountCpu = on != 0; });
}

// The pacing factor is left alone, so turning manual mode off returns to the last factor set.
void qepsim_set_manual(int manual)
{
    Sim::Get().Update([&](Config& c) {
        c.manual = manual != 0;
        ++c.pacingGeneration;
        c.unusable.erase("QEPSIM_PACING");
    });
    WakeAll();
}

// Returns the sum of what Step reports for each live stream of the type, so no live streams gives
// 0, while bad arguments give -1.
int qepsim_step(int stream_type, int k)
{
    if (!ValidType(stream_type) || k < 0) return -1;
    int made = 0;
    for (const auto& s : Sim::Get().LiveStreams(stream_type)) made += s->Step(k);
    return made;
}

int qepsim_fail_next(int op, int stream_type, int n, int error)
{
    if (op < QEPSIM_OP_CREATE || op > QEPSIM_OP_ROUTING || n < 0) return -1;
    // Routing calls belong to no stream type, so whatever the caller passed is replaced by 0
    // instead of being checked.
    if (op == QEPSIM_OP_ROUTING)
        stream_type = 0;
    else if (!ValidType(stream_type))
        return -1;
    // Zero asks for a default error, which depends on the operation because routing and stream
    // calls return different result enums.
    if (error == 0)
        error = op == QEPSIM_OP_ROUTING ? static_cast<int>(AUDIOCOMMON_RESULT_ERROR_SYSTEM)
                                        : static_cast<int>(AUDIOSTREAM_ERROR_SYSTEM);
    Sim::Get().SetFault(op, stream_type, n, error);
    return 0;
}

// Counts the streams whose Interrupt returned true, so 0 can mean no live streams or none that
// took it. The other two inject calls count in the same way.
int qepsim_inject_interrupt(int stream_type, int force_type, int hint)
{
    if (!ValidType(stream_type)) return -1;
    int reached = 0;
    for (const auto& s : Sim::Get().LiveStreams(stream_type))
        reached += s->Interrupt(force_type, hint) ? 1 : 0;
    return reached;
}

int qepsim_inject_stream_event(int stream_type, int event)
{
    if (!ValidType(stream_type)) return -1;
    int reached = 0;
    for (const auto& s : Sim::Get().LiveStreams(stream_type)) reached += s->StreamEvent(event) ? 1 : 0;
    return reached;
}

int qepsim_inject_error(int stream_type, int error)
{
    if (!ValidType(stream_type)) return -1;
    int reached = 0;
    for (const auto& s : Sim::Get().LiveStreams(stream_type)) reached += s->Error(error) ? 1 : 0;
    return reached;
}

int qepsim_live_builders(void)
{
    return Sim::Get().LiveBuilders();
}

int qepsim_live_streams(int stream_type)
{
    // Here 0 is a valid type besides the renderer and capturer values; WakeAll passes the same 0
    // to LiveStreams.
    if (stream_type != 0 && !ValidType(stream_type)) return -1;
    return static_cast<int>(Sim::Get().LiveStreams(stream_type).size());
}

int qepsim_stream_count(void)
{
    return static_cast<int>(Sim::Get().Streams().size());
}

int qepsim_get_stream(int index, qepsim_stream_info* info)
{
    return CopyRecord(Sim::Get().Streams(), index, info);
}

int qepsim_last_stream(int stream_type, qepsim_stream_info* info)
{
    if (!info) return -1;
    auto records = Sim::Get().Streams();
    // Searches from the back of the list and stops at the first match. Each record is copied once,
    // so the type tested and the data returned come from the same copy. An unknown type simply
    // finds nothing.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        qepsim_stream_info candidate = (*it)->Get();
        if (candidate.type == stream_type) {
            *info = candidate;
            return 0;
        }
    }
    return -1;
}

int qepsim_builder_count(void)
{
    return static_cast<int>(Sim::Get().Builders().size());
}

int qepsim_get_builder(int index, qepsim_stream_info* info)
{
    return CopyRecord(Sim::Get().Builders(), index, info);
}

// Returns the full log length without the terminator, even when the copy is cut short. With 10
// characters and a size of 4, three are copied, then a zero byte, and 10 is returned. A null
// buffer just asks for the length.
int qepsim_call_log(char* buffer, int size)
{
    std::string log = Sim::Get().CallLog();
    if (buffer && size > 0) {
        size_t n = std::min(log.size(), static_cast<size_t>(size - 1));
        std::memcpy(buffer, log.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int>(log.size());
}

void qepsim_routing_clear(void)
{
    Sim::Get().RoutingReset(true);
}

int qepsim_routing_add_device(int is_input, int device_type, const uint32_t* rates, int count)
{
    // Null rates are fine with a count of 0, which adds a device with an empty rate list.
    if (count < 0 || (count > 0 && !rates)) return -1;
    ohsim::RoutingDevice d{device_type, std::vector<uint32_t>(rates, rates + count)};
    Sim::Get().RoutingAdd(is_input != 0, std::move(d));
    return 0;
}

}  // extern "C"
