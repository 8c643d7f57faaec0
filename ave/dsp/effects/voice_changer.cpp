// Voice changer; see the header for the contract.
#include "ave/dsp/effects/voice_changer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ave/framework/ave_log.h"
#include "ave/framework/float4.h"

namespace VAV {

namespace {

constexpr int kSineEntries = 3840;  // 60 ms at up to 64 kHz
constexpr int kResamplerBytes = 3840;
constexpr float kMaxShift = 12.0f;

// Latency in ms by mode (0 vocoder, 1 WSOLA) and i = clamped shift + 12.
int LatencyMs(int mode, float shift)
{
    if (mode > 1) {
        return 0;
    }
    int i = static_cast<int>(std::min(std::max(shift, -12.0f), 12.0f) + 12.0f);
    i = std::min(std::max(i, 0), 24);
    if (mode == 1) {
        if (i <= 11) return 50;
        if (i <= 21) return 40;
        if (i <= 23) return 30;
        return 25;
    }
    if (i <= 3) return 120;
    if (i <= 7) return 110;
    if (i <= 11) return 100;
    if (i <= 13) return 90;
    if (i <= 18) return 80;
    return 70;
}

}  // namespace

VoiceChanger::VoiceChanger()
    : FIFOProcessor(nullptr),
      pRateTransposer(std::make_unique<RateTransposer>()),
      pTDStretch(TDStretch::newInstance()),
      pCPvoc(std::make_unique<CPvoc>()),
      sineTable(std::make_unique<float[]>(kSineEntries))
{
    setOutPipe(pRateTransposer.get());
    PcmResampler::Reset(&downResampler);
    PcmResampler::Reset(&upResampler);
}

VoiceChanger::~VoiceChanger() = default;

void VoiceChanger::Init(int r, int ch)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    InitLocked(r, ch);
}

void VoiceChanger::InitLocked(int r, int ch)
{
    if (ch != 1 && ch != 2) {
        AveLogLevel(kAveLogError, "[ERROR] VoiceChanger: Error: Illegal number of channels\n");
        return;
    }
    if (r < 8000 || r > 64000) {
        // The sine table and the stages' windows cover 8..64 kHz.
        AveLogLevel(kAveLogError, "[ERROR] VoiceChanger: Error: Illegal sample rate %d\n", r);
        return;
    }
    channels = ch;
    inputRate = r;
    if (r == 48000 || r == 44100) {
        resampling = true;
        processRate = 32000;
        AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger -- Init set dowmSamplerate [%d] to samplerate_:[%d]\n",
                    r, 32000);
    } else {
        resampling = false;
        processRate = r;
    }
    PcmResampler::Reset(&downResampler);
    PcmResampler::Reset(&upResampler);
    sineLength = static_cast<int>(processRate * 60 * 0.001);
    for (int i = 0; i < sineLength; ++i) {
        sineTable[i] = static_cast<float>(std::sin(2.0 * M_PI * i / sineLength));
    }
    sinePos = 0;
    pTDStretch->SetSampleRateAndChannels(processRate, channels);
    pTDStretch->SetInit(1);
    pCPvoc->SetSampleRateAndChannels(processRate, channels);
    pCPvoc->SetInit(1);
    pRateTransposer->SetSampleRateAndChannels(processRate, channels);
    pRateTransposer->SetInit(1);
    initialised = true;
    latency = 0;
    outputStarted = false;
    tailFrames = 0;
}

void VoiceChanger::SetShift(int enable, unsigned newMode, float shiftSemitones)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (enable == 0) {
        enabled = false;
        return;
    }
    dynshift = false;
    modulateSig = false;
    float s = shiftSemitones;
    if (std::fabs(shiftSemitones - 55.0f) < 1e-6f) {
        dynshift = true;
        s = 0.0f;
    } else if (std::fabs(shiftSemitones - 66.0f) < 1e-6f) {
        modulateSig = true;
        s = -8.0f;
    } else if (!(s >= -kMaxShift)) {  // also catches NaN
        s = -kMaxShift;
    } else if (s > kMaxShift) {
        s = kMaxShift;
    }
    shift = s;
    virtualPitch = std::pow(2.0, s / 12.0);
    ApplyRateTempo();
    if (static_cast<int32_t>(newMode) != pendingMode || !enabled) {
        pendingMode = static_cast<int32_t>(newMode);
        reinitPending = true;
    }
    enabled = true;
    AveLogLevel(kAveLogInfo,
                "[INFO] VoiceChanger -- set Shift[%f], voice changer mode:%d, dynshift:%d, modulateSig:%d\n",
                static_cast<double>(shift), static_cast<int>(newMode), dynshift ? 1 : 0, modulateSig ? 1 : 0);
}

void VoiceChanger::ApplyRateTempo()
{
    const double newTempo = virtualTempo / virtualPitch;
    const double newRate = virtualPitch * virtualRate;
    if (std::fabs(newRate - rate) >= 1e-10) {
        rate = newRate;
        pRateTransposer->setRate(rate);
    }
    if (std::fabs(newTempo - tempo) >= 1e-10) {
        tempo = newTempo;
        pTDStretch->setTempo(tempo);
        pCPvoc->setTempo(static_cast<float>(tempo));
    }
    pRateTransposer->SetDynShift(dynshift);
}

void VoiceChanger::putSamples(const float* samples, uint32_t n)
{
    FIFOSamplePipe* stage = pTDStretch.get();
    if (mode == 1) {
        pTDStretch->putSamples(samples, n);
    } else {
        if (!pCPvoc->initPending()) {
            const uint32_t frames =
                std::min<uint32_t>(n, static_cast<uint32_t>(kMaxSamplesPerCall / channels));
            for (int c = 0; c < channels; ++c) {
                for (uint32_t f = 0; f < frames; ++f) {
                    planar[c * frames + f] = static_cast<int16_t>(samples[f * channels + c]);
                }
                pCPvoc->detectTransients(planar + c * frames, static_cast<int>(frames), c);
            }
        }
        pCPvoc->putSamples(samples, n);
        stage = pCPvoc.get();
    }
    const uint32_t ready = stage->numSamples();
    if (ready > 0) {
        pRateTransposer->putSamples(stage->ptrBegin(), ready);
        stage->receiveSamples(ready);
    }
}

uint32_t VoiceChanger::receiveSamples(float* out, uint32_t maxSamples)
{
    return pRateTransposer->receiveSamples(out, maxSamples);
}

uint32_t VoiceChanger::receiveSamples(uint32_t maxSamples)
{
    return pRateTransposer->receiveSamples(maxSamples);
}

void VoiceChanger::clear()
{
    pRateTransposer->clear();
    if (mode == 1) {
        pTDStretch->clear();
    } else {
        pCPvoc->clear();
    }
}

int VoiceChanger::Process(const int16_t* in, int count, int ch, int16_t* out)
{
    latency = 0;
    if (in == nullptr || out == nullptr || count < 0) {
        return -1;
    }
    if (!initialised) {
        if (in != out) {
            std::memmove(out, in, sizeof(int16_t) * count);
        }
        AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger : Sample rate not defined\n");
        return -1;
    }
    if (count > kMaxSamplesPerCall || (ch != 1 && ch != 2) || count % ch != 0) {
        if (in != out) {
            std::memmove(out, in, sizeof(int16_t) * count);
        }
        AveLogLevel(kAveLogError, "[ERROR] VoiceChanger: Process refused %d samples of %d channels\n", count,
                    ch);
        return -1;
    }
    // Settings that SetShift writes on a control thread, read once under the lock for this call.
    bool modulateNow;
    float shiftNow;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        modulateNow = modulateSig;
        shiftNow = shift;
        if (ch != channels) {
            InitLocked(inputRate, ch);
            AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger : channel changed! Init!\n");
        }
        if (reinitPending) {
            if (pendingMode != mode) {
                mode = pendingMode;
                pTDStretch->SetMode(mode);
            }
            InitLocked(inputRate, channels);
            reinitPending = false;
        }
    }
    const int frames = count / ch;
    int n;
    if (resampling) {
        int bytes = kResamplerBytes;
        if (PcmResampler::Process(&downResampler, in, count * 2, inputRate, channels, work16, &bytes, 32000,
                                  channels) != 0) {
            AveLogLevel(kAveLogError, "[ERROR] VoiceChanger: down-sampling refused %d samples\n", count);
            bytes = 0;
        }
        n = bytes / (2 * channels);
    } else {
        std::memcpy(work16, in, sizeof(int16_t) * count);
        n = frames;
    }
    const int values = n * channels;
    int i = 0;
    for (; i + 4 <= values; i += 4) {
        f4::StoreU(workFloat + i, f4::LoadInt16(work16 + i));
    }
    for (; i < values; ++i) {
        workFloat[i] = work16[i];
    }
    putSamples(workFloat, static_cast<uint32_t>(n));

    // Frames this call takes from the chain: with resampling, as many as complete the caller's
    // frame at its own rate after the frames left over from the previous call.
    const int take = resampling ? ChainFramesFor(frames - tailFrames) : frames;
    const uint32_t held = pRateTransposer->numSamples();
    const uint32_t wanted = static_cast<uint32_t>(take) + (outputStarted ? 0u : LeadInFrames());
    if (held < wanted) {
        if (outputStarted) {
            // Never expected once started; fill the chain again from here rather than leave
            // one short call after another.
            AveLogLevel(kAveLogError, "[ERROR] VoiceChanger: chain ran short! samples=%d, wanted:%d\n",
                        static_cast<int>(held), take);
            outputStarted = false;
        } else {
            AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger: no enough data! samples=%d\n",
                        static_cast<int>(held));
        }
        std::memset(out, 0, sizeof(int16_t) * count);
        latency = LatencyMs(mode, shiftNow);
        return 0;
    }
    outputStarted = true;
    receiveSamples(workFloat, static_cast<uint32_t>(take));
    int f = 0;
    if (!modulateNow) {
        // Unit gain: clamp and truncate four values at a time, as the loop below does one by one.
        const f4::Vec lo = f4::Set(-32768.0f);
        const f4::Vec hi = f4::Set(32767.0f);
        for (; f + 4 <= take; f += 4) {
            for (int q = 0; q < channels; ++q) {
                const int at = f * channels + 4 * q;
                f4::StoreInt16(work16 + at, f4::Clamp(f4::LoadU(workFloat + at), lo, hi));
            }
        }
    }
    for (; f < take; ++f) {
        float g = 1.0f;
        if (modulateNow) {
            g = sineTable[sinePos];
            if (++sinePos >= sineLength) {
                sinePos = 0;
            }
        }
        for (int c = 0; c < channels; ++c) {
            const float v = workFloat[f * channels + c] * g;
            work16[f * channels + c] = static_cast<int16_t>(std::min(32767.0f, std::max(-32768.0f, v)));
        }
    }
    if (!resampling) {
        std::memcpy(out, work16, sizeof(int16_t) * count);
    } else {
        // The up-sampled frames follow the previous call's leftover; the caller gets exactly its
        // count and the rest (at most a frame or two) waits for the next call.
        int16_t* up = upBuffer + tailFrames * channels;
        int bytes = static_cast<int>(sizeof(upBuffer) - sizeof(int16_t) * tailFrames * channels);
        if (PcmResampler::Process(&upResampler, work16, take * channels * 2, 32000, channels, up, &bytes,
                                  inputRate, channels) != 0) {
            AveLogLevel(kAveLogError, "[ERROR] VoiceChanger: up-sampling refused %d frames\n", take);
            bytes = 0;
        }
        const int have = tailFrames + bytes / (2 * channels);
        const int give = std::min(have, frames);
        std::memcpy(out, upBuffer, sizeof(int16_t) * give * channels);
        if (give < frames) {
            std::memset(out + give * channels, 0, sizeof(int16_t) * (frames - give) * channels);
        }
        tailFrames = have - give;
        std::memmove(upBuffer, upBuffer + give * channels, sizeof(int16_t) * tailFrames * channels);
    }
    latency = LatencyMs(mode, shiftNow);
    return 0;
}

int VoiceChanger::ChainFramesFor(int wanted) const
{
    if (wanted <= 0) {
        return 0;
    }
    // The up-sampler turns m frames into floor or ceil of m x inputRate / 32000 from where its
    // stream stands: the smallest m that reaches `wanted`.
    int m = static_cast<int>(static_cast<int64_t>(wanted) * 32000 / inputRate);
    while (m > 0 && PcmResampler::OutputFrames(&upResampler, m, 32000, inputRate) >= wanted) {
        --m;
    }
    while (PcmResampler::OutputFrames(&upResampler, m, 32000, inputRate) < wanted) {
        ++m;
    }
    return m;
}

uint32_t VoiceChanger::LeadInFrames() const
{
    // Once output has started every call takes its frames from what the chain holds, so the
    // first output waits for enough to ride out the largest burst any later setting can leave
    // between two deliveries: a tempo changer's step at the slowest tempo the shift clamp allows
    // (two steps' worth of input), plus a dynamic-curve block the transposer holds back, plus
    // the interpolator's and the resamplers' few frames.
    const int step = mode == 1 ? pTDStretch->overlapFrames() : pCPvoc->synthesisHop();
    const int dynBlock = static_cast<int>(std::ceil(processRate * 0.0055));
    return static_cast<uint32_t>(2 * step + (dynBlock * 5 + 3) / 4 + 32);
}

}  // namespace VAV
