// QEPAudio demo: shows what the library does so far.
//
//   qep_demo [voice.wav] [output-dir]
//
// Takes a voice (16 kHz mono WAV; the repository's sample voice by default), makes it sound
// like a quiet phone recording in a noisy room, and runs it through the capture clean-up the
// library applies to voice messages, 10 ms at a time. Writes before/after WAV files.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <fdk-aac/aacenc_lib.h>
#include <lame/lame.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}
#include <fmt/format.h>

#include "api/version.h"
#include "ave/dsp/speech/agc.h"
#include "ave/engine/capture/audio_encoder.h"
#include "ave/engine/capture/enc_module.h"
#include "ave/engine/capture/mux_output.h"
#include "ave/engine/capture/recorder.h"
#include "ave/dsp/speech/noise_suppressor.h"
#include "ave/dsp/speech/voice_activity_detector.h"
#include "ave/dsp/speech/webrtc_vad_api.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"
#include "ave/framework/handle_owner.h"
#include "ave/framework/pcm/limiter.h"
#include "tests/support/filters.h"
#include "tests/support/frame_feed.h"
#include "tests/support/media.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = kRate / 100;

std::atomic<bool> g_echoEngineLines{true};
std::atomic<int> g_engineLines{0};

// The application's log receiver: the demo shows engine lines while it introduces the log,
// then only warnings and errors, and counts the rest.
void PrintEngineLine(unsigned level, const char* text)
{
    ++g_engineLines;
    const bool problem = std::strstr(text, "[ERROR]") != nullptr || std::strstr(text, "[WARN") != nullptr;
    if (g_echoEngineLines || problem) {
        std::printf("  engine log (level %u): %s", level, text);
    }
}

void PrintLibraries()
{
    LIB_INFO info[FDK_MODULE_LAST] = {};
    FDKinitLibInfo(info);
    aacEncGetLibInfo(info);
    const char* fdk = "?";
    for (auto& i : info) {
        if (i.module_id == FDK_AACENC) {
            fdk = i.versionStr;
        }
    }
    auto vad = VAV::MakeHandle<WebRtcVad_Free>(WebRtcVad_Create);
    const bool vadOk = vad != nullptr && WebRtcVad_Init(vad.get()) == 0;
    std::printf(
        "%s",
        fmt::format("Libraries: libavformat {}.{}, libavcodec {}.{}, libavutil {}.{}, fdk-aac {}, LAME {}, "
                    "fmt {}, WebRTC VAD {}\n",
                    AV_VERSION_MAJOR(avformat_version()), AV_VERSION_MINOR(avformat_version()),
                    AV_VERSION_MAJOR(avcodec_version()), AV_VERSION_MINOR(avcodec_version()),
                    AV_VERSION_MAJOR(avutil_version()), AV_VERSION_MINOR(avutil_version()), fdk,
                    get_lame_version(), FMT_VERSION, vadOk ? "ready" : "unavailable")
            .c_str());
}

enum BlockKind { kPause, kSpeech, kOther };

// Classifies 10 ms blocks of the clean talk: true pauses and clearly voiced blocks.
std::vector<BlockKind> BlockKinds(const qeptest::Pcm& clean)
{
    std::vector<BlockKind> kinds;
    for (size_t at = 0; at + kBlock <= clean.size(); at += kBlock) {
        const double db = qeptest::RmsDbfs(clean.data() + at, kBlock);
        kinds.push_back(db < -80.0 ? kPause : db > -50.0 ? kSpeech : kOther);
    }
    return kinds;
}

// Level over the blocks of one kind, skipping the first half second (start-up of the estimators).
double LevelDb(const qeptest::Pcm& pcm, const std::vector<BlockKind>& kinds, BlockKind want)
{
    std::vector<bool> mask(pcm.size(), false);
    for (size_t b = 50; b < kinds.size(); ++b) {
        for (int i = 0; i < kBlock; ++i) {
            mask[b * kBlock + i] = kinds[b] == want;
        }
    }
    return qeptest::MaskedRmsDbfs(pcm, mask, true);
}

// Fraction of 10 ms blocks the engine's voice detector marks as voice.
double VoiceShare(const qeptest::Pcm& pcm)
{
    VoiceActivityDetector vad;
    size_t voiced = 0, blocks = 0;
    for (size_t at = 0; at + kBlock <= pcm.size(); at += kBlock, ++blocks) {
        voiced += vad.Process(pcm.data() + at, kBlock * 2, kRate, 1, nullptr) == 100;
    }
    return blocks ? 100.0 * voiced / blocks : 0.0;
}

qeptest::Pcm Suppress(const qeptest::Pcm& in, int mode)
{
    qeptest::Pcm out(in.size(), 0);
    auto ns = VAV::MakeHandle<NoiseSuppressor_Free>(NoiseSuppressor_Create);
    if (ns == nullptr || NoiseSuppressor_Init(ns.get(), kRate) != 0) return in;
    NoiseSuppressor_SetMode(ns.get(), mode);
    std::vector<float> block(kBlock);
    for (size_t at = 0; at + kBlock <= in.size(); at += kBlock) {
        for (int i = 0; i < kBlock; ++i) {
            block[i] = in[at + i];
        }
        NoiseSuppressor_Process(ns.get(), block.data(), nullptr, out.data() + at, kBlock, 1, 0, 0, 0, 0);
    }
    return out;
}

// Gain control as the capture chain runs it: virtual microphone, then the digital stage and the
// level adaptation, every 10 ms, with the settings the engine uses.
qeptest::Pcm LevelVoice(const qeptest::Pcm& in)
{
    const AgcConfig config = {3, 14, 0, 1, 1, 127, 0, 0};
    auto agc = VAV::MakeHandle<Agc_Free>(Agc_Create);
    if (agc == nullptr || Agc_Init(agc.get(), 0, 205, 2, kRate, &config) != 0) return in;
    auto limiter = VAV::MakeHandle<Limiter_Free>(Limiter_Create);
    qeptest::Pcm out(in);
    int32_t level = 0;
    for (size_t at = 0; at + kBlock <= out.size(); at += kBlock) {
        int16_t* channel[1] = {out.data() + at};
        Agc_VirtualMic(agc.get(), limiter.get(), channel, 1, kBlock, channel[0], 0, &level, 0);
        uint8_t saturation = 0;
        Agc_Process(agc.get(), channel, 1, kBlock, channel[0], channel, level, &level, 0, &saturation, 0);
    }
    return out;
}

// Prints what the recorder reports: begin, progress (after every packet written; shown every 5 s), end.
struct RecorderEvents {
    int lastProgress = -1000;
    int OnBegin(const char* path)
    {
        std::printf("    begin     %s\n", path);
        return 0;
    }
    int OnEnd(const char* path, int reason)
    {
        std::printf("    end       %s (reason %d)\n", path, reason);
        return 0;
    }
    int OnProgress(int, int ms)
    {
        if (ms - lastProgress >= 5000) {
            std::printf("    progress  %d ms\n", ms);
            lastProgress = ms;
        }
        return 0;
    }
};

// The capture graph's tail: 10 ms PCM frames into the encode module, packets into the
// recorder, which writes the container on its muxer thread.
void RecordMessage(const qeptest::Pcm& pcm, const std::string& path)
{
    const std::string ext = path.substr(path.rfind('.'));
    const int muxType = ext == ".m4a"   ? VAV::MUX_TYPE_MP4
                        : ext == ".mp3" ? VAV::MUX_TYPE_MP3
                                        : VAV::MUX_TYPE_AAC;
    const int codec = ext == ".mp3" ? VAV::kAudioCodecMp3 : VAV::kAudioCodecAacLc;

    VAV::CEnc enc;
    VAV::CRecorder recorder;
    RecorderEvents events;
    recorder.Muxer().SetId(0);
    recorder.beginMuxDelegate = VAV::CRecorder::BeginMuxDelegate::Bind(&events, &RecorderEvents::OnBegin);
    recorder.endMuxDelegate = VAV::CRecorder::EndMuxDelegate::Bind(&events, &RecorderEvents::OnEnd);
    recorder.Muxer().progressDelegate =
        VAV::CMuxer::ProgressDelegate::Bind(&events, &RecorderEvents::OnProgress);
    enc.SetSink(0, recorder.GetSink(0));
    recorder.InitModule();

    std::printf("  %s\n", path.c_str());
    recorder.StartRecord(path.c_str(), 1, static_cast<uint8_t>(muxType), 0, 0, 1, 48000);
    enc.SetCodecId(codec, 1);
    enc.ActiveStream(true);
    qeptest::PcmFeed feed;
    feed.rate = kRate;
    feed.SendFormat(enc.GetSink(0));
    for (size_t at = 0; at < pcm.size(); at += kBlock) {
        feed.Send(enc.GetSink(0),
                  qeptest::Pcm(pcm.begin() + at, pcm.begin() + std::min(pcm.size(), at + kBlock)));
        while (enc.QueuedFrames() > 64) {  // a device delivers in real time; stay within the queue
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    enc.ActiveStream(false);
    recorder.StopRecord();
    recorder.UninitModule();

    // What a player plays: FFmpeg's decoder skips the priming the container declares.
    const qeptest::DecodedAudio decoded = qeptest::DecodeFile(path);
    const double fed = pcm.size() / double(kRate);
    std::printf(
        "    file      %s, %d Hz, %d channel(s), %.3f s (fed %.3f s, %+.0f ms), speech level %.1f dBFS\n",
        decoded.ok ? decoded.codec.c_str() : "unreadable", decoded.rate, decoded.channels, decoded.Seconds(),
        fed, (decoded.Seconds() - fed) * 1000, decoded.ok ? qeptest::RmsDbfs(decoded.samples) : -200.0);
}

int CleanUpVoice(const std::string& voicePath, const std::string& outDir)
{
    qeptest::Wav wav;
    if (!qeptest::ReadWav(voicePath, wav) || wav.rate != kRate || wav.channels != 1) {
        std::printf("Cannot read a 16 kHz mono WAV from %s\n", voicePath.c_str());
        return 1;
    }
    // A quiet talker in a room with steady fan noise, with a second of room tone first.
    const qeptest::Pcm voice = qeptest::Scale(wav.samples, -38.0 - qeptest::RmsDbfs(wav.samples));
    const qeptest::Pcm talk = qeptest::Concat(qeptest::Concat(qeptest::Silence(kRate, 1.0), voice), voice);
    // Fan noise as a microphone path delivers it: rumble below 60 Hz already filtered out.
    const qeptest::Pcm fan =
        qeptest::HighPass(qeptest::PinkNoise(kRate, talk.size() / double(kRate), -58.0, 11), kRate, 60.0);
    const qeptest::Pcm noisy = qeptest::Mix(talk, qeptest::Scale(fan, -58.0 - qeptest::RmsDbfs(fan)));
    const std::vector<BlockKind> kinds = BlockKinds(talk);

    std::printf("\nVoice clean-up (10 ms blocks at %d Hz):\n", kRate);
    std::printf("  signal %.1f s: a second of room tone, then %s (%.2f s) twice, quieter, in fan noise\n",
                noisy.size() / double(kRate), voicePath.c_str(), wav.samples.size() / double(kRate));
    auto report = [&](const char* label, const qeptest::Pcm& pcm) {
        std::printf(
            "  %-26s speech %6.1f  room tone %6.1f  pauses %6.1f  peak %6.1f dBFS  voice blocks %3.0f %%\n",
            label, LevelDb(pcm, kinds, kSpeech), qeptest::RmsDbfs(pcm, kRate / 2, kRate),
            LevelDb(pcm, kinds, kPause), qeptest::PeakDbfs(pcm), VoiceShare(pcm));
    };
    report("input", noisy);
    qeptest::WriteWav(outDir + "/voice_in.wav", noisy, kRate, 1);
    for (int mode = 0; mode <= 2; ++mode) {
        const qeptest::Pcm cleaned = Suppress(noisy, mode);
        const std::string label = fmt::format("noise suppression mode {}", mode);
        report(label.c_str(), cleaned);
        qeptest::WriteWav(outDir + fmt::format("/voice_ns{}.wav", mode), cleaned, kRate, 1);
    }
    const qeptest::Pcm leveled = LevelVoice(Suppress(noisy, 1));
    report("+ gain control", leveled);
    const size_t half = leveled.size() / 2;
    std::printf("  gain control raised the speech by %.1f dB over the second half\n",
                qeptest::RmsDbfs(leveled, half) - qeptest::RmsDbfs(noisy, half));
    qeptest::WriteWav(outDir + "/voice_ns1_agc.wav", leveled, kRate, 1);
    std::printf("  WAV files written to %s\n", outDir.c_str());

    std::printf("\nRecording the cleaned voice as a message (encode module, recorder, muxer thread):\n");
    std::printf("  input speech level %.1f dBFS\n", qeptest::RmsDbfs(leveled));
    for (const char* ext : {".m4a", ".aac", ".mp3"}) {
        RecordMessage(leveled, outDir + "/message" + ext);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string voicePath = argc > 1 ? argv[1] : qeptest::SourceDir() + "/tests/data/voice_16k.wav";
    const std::string outDir = argc > 2 ? argv[2] : "demo-out";

    std::printf("QEPAudio %s\n", QEP_AUDIO_VERSION);
    PrintLibraries();

    std::printf("Engine log lines through the installed receiver:\n");
    SetAveLogCallback(&PrintEngineLine);
    AveLogLevel(2, "[INFO] demo -- engine log entry points ready\n");
    SetEngineConfig("audio_profile=medium");
    std::printf("Configuration: audio_profile=%s, audio_device_mode=%d\n",
                VAV::ConfigStore::Instance().GetString("audio_profile", "").c_str(),
                VAV::ConfigStore::Instance().GetInt("audio_device_mode", -1));
    g_echoEngineLines = false;

    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    if (ec) {
        std::printf("Cannot create %s\n", outDir.c_str());
        return 1;
    }
    const int result = CleanUpVoice(voicePath, outDir);
    SetAveLogCallback(nullptr);
    std::printf("\n%d engine log lines in all (warnings and errors shown above)\n", g_engineLines.load());
    return result;
}
