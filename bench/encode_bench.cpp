// Encode cost per second of audio: through the encode module (queue, thread hand-off, copies)
// and with the bare fdk-aac and LAME calls on the same PCM, side by side; "ratio" is module
// cost over bare cost (target: at most 1.1). Cost is the CPU time of the whole process, so
// both threads of the module count and a loaded machine does not inflate either side.
#include <benchmark/benchmark.h>
#include <fdk-aac/aacenc_lib.h>
#include <lame/lame.h>

#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

#include "ave/engine/capture/enc_module.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"
#include "ave/framework/data_buffer.h"
#include "tests/support/frame_feed.h"
#include "tests/support/signals.h"

namespace {

constexpr double kSeconds = 30.0;  // a typical voice message; start-up costs are paid once per message

void Quiet(unsigned, const char*) {}

double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Discard {
    size_t bytes = 0;
    int OnData(VAV::IDataBuffer* p, intptr_t)
    {
        bytes += static_cast<size_t>(p->planeLength[0]);
        return 0;
    }
    int OnFormat(VAV::AudioFormatRecord*) { return 0; }
};

// Module path at the encoder's own rate, so no resampling is timed. The module is built once,
// as in the engine: its frame pool is warm after the first recording.
double ModuleSeconds(VAV::CEnc& enc, int codec, int rate, const qeptest::Pcm& pcm)
{
    Discard sink;
    VAV::SinkRecord out;
    out.data = VAV::DataDelegate::Bind(&sink, &Discard::OnData);
    out.format = VAV::FormatDelegate::Bind(&sink, &Discard::OnFormat);
    enc.SetSink(0, out);
    qeptest::PcmFeed feed;
    feed.rate = rate;
    const double start = CpuSeconds();
    enc.SetCodecId(codec, 1);
    enc.ActiveStream(true);
    feed.SendFormat(enc.GetSink(0));
    const VAV::SinkRecord in = enc.GetSink(0);
    const size_t step = static_cast<size_t>(rate / 100);
    for (size_t i = 0; i + step <= pcm.size(); i += step) {
        // What a capture callback does: wrap its buffer in a frame on the stack.
        VAV::CDataBufferImpl f;
        f.plane[0] = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + i));
        f.planeLength[0] = static_cast<int32_t>(step * 2);
        f.externalMemory = 1;
        f.flags = VAV::kFrameFlagsCapturePcm;
        f.pts = static_cast<int64_t>(i / step) * 100000;
        in.data(&f, 0);
        f.FreeMemory();
        if (enc.QueuedFrames() > 200) {  // refill in batches, so pacing costs few wake-ups
            while (enc.QueuedFrames() > 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    enc.ActiveStream(false);  // drains and flushes
    benchmark::DoNotOptimize(sink.bytes);
    return CpuSeconds() - start;
}

double BareAacSeconds(const qeptest::Pcm& pcm)
{
    const double start = CpuSeconds();
    HANDLE_AACENCODER h = nullptr;
    aacEncOpen(&h, 0, 1);
    aacEncoder_SetParam(h, AACENC_AOT, 2);
    aacEncoder_SetParam(h, AACENC_SAMPLERATE, 44100);
    aacEncoder_SetParam(h, AACENC_CHANNELMODE, MODE_1);
    aacEncoder_SetParam(h, AACENC_CHANNELORDER, 1);
    aacEncoder_SetParam(h, AACENC_BITRATE, 48000);
    aacEncoder_SetParam(h, AACENC_TRANSMUX, 0);
    aacEncoder_SetParam(h, AACENC_AFTERBURNER, 1);
    aacEncEncode(h, nullptr, nullptr, nullptr, nullptr);
    uint8_t out[8192];
    size_t bytes = 0;
    for (size_t i = 0; i <= pcm.size(); i += 1024) {
        const bool last = i + 1024 > pcm.size();
        void* in = const_cast<int16_t*>(pcm.data() + i);
        INT inId = IN_AUDIO_DATA, inSize = 2048, inEl = 2;
        void* o = out;
        INT oId = OUT_BITSTREAM_DATA, oSize = sizeof(out), oEl = 1;
        AACENC_BufDesc ib = {}, ob = {};
        if (!last) {
            ib.numBufs = 1;
            ib.bufs = &in;
            ib.bufferIdentifiers = &inId;
            ib.bufSizes = &inSize;
            ib.bufElSizes = &inEl;
        }
        ob.numBufs = 1;
        ob.bufs = &o;
        ob.bufferIdentifiers = &oId;
        ob.bufSizes = &oSize;
        ob.bufElSizes = &oEl;
        AACENC_InArgs ia = {};
        ia.numInSamples = last ? -1 : 1024;
        AACENC_OutArgs oa = {};
        do {
            if (aacEncEncode(h, &ib, &ob, &ia, &oa) != AACENC_OK) break;
            bytes += static_cast<size_t>(oa.numOutBytes);
        } while (last && oa.numOutBytes > 0);
    }
    aacEncClose(&h);
    benchmark::DoNotOptimize(bytes);
    return CpuSeconds() - start;
}

double BareMp3Seconds(const qeptest::Pcm& pcm)
{
    const double start = CpuSeconds();
    lame_global_flags* gf = lame_init();
    lame_set_in_samplerate(gf, 16000);
    lame_set_out_samplerate(gf, 16000);
    lame_set_num_channels(gf, 1);
    lame_set_mode(gf, MONO);
    lame_set_brate(gf, 48);
    lame_set_quality(gf, 5);
    lame_set_write_id3tag_automatic(gf, 0);
    lame_set_disable_reservoir(gf, 1);
    lame_init_params(gf);
    uint8_t out[9120];
    size_t bytes = 0;
    for (size_t i = 0; i + 576 <= pcm.size(); i += 576) {
        bytes += static_cast<size_t>(lame_encode_buffer(gf, pcm.data() + i, nullptr, 576, out, sizeof(out)));
    }
    bytes += static_cast<size_t>(lame_encode_flush(gf, out, sizeof(out)));
    lame_close(gf);
    benchmark::DoNotOptimize(bytes);
    return CpuSeconds() - start;
}

void BM_EncodeOverhead(benchmark::State& state)
{
    SetAveLogCallback(&Quiet);
    VAV::ConfigStore::Instance().SetConfig("audio_profile=medium");
    const bool aac = state.range(0) == 1;
    const int rate = aac ? 44100 : 16000;
    const qeptest::Pcm pcm = qeptest::SpeechLike(rate, kSeconds);
    double module = 0, bare = 0;
    VAV::CEnc enc;
    ModuleSeconds(enc, aac ? 1 : 5, rate, pcm);  // warm-up
    for (auto _ : state) {
        const double m = ModuleSeconds(enc, aac ? 1 : 5, rate, pcm);
        const double b = aac ? BareAacSeconds(pcm) : BareMp3Seconds(pcm);
        module += m;
        bare += b;
        state.SetIterationTime(m);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["module_ms_per_s"] = module / n / kSeconds * 1000.0;
    state.counters["bare_ms_per_s"] = bare / n / kSeconds * 1000.0;
    state.counters["ratio"] = module / bare;
    state.SetLabel(aac ? "AAC-LC 44.1 kHz mono 48 kbit/s" : "MP3 16 kHz mono 48 kbit/s");
    SetAveLogCallback(nullptr);
}
BENCHMARK(BM_EncodeOverhead)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
