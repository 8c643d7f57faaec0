// Voice changer; see the header for the contract.
#include "ave/dsp/effects/voice_changer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ave/framework/ave_log.h"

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
      pRateTransposer(new RateTransposer()),
      pTDStretch(TDStretch::newInstance()),
      pCPvoc(new CPvoc()),
      sineTable(new float[kSineEntries]())
{
    setOutPipe(pRateTransposer);
    PcmResampler::Reset(&downResampler);
    PcmResampler::Reset(&upResampler);
}

VoiceChanger::~VoiceChanger()
{
    delete pRateTransposer;
    delete pTDStretch;
    delete pCPvoc;
    delete[] sineTable;
}

void VoiceChanger::Init(int r, int ch)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    InitLocked(r, ch);
}

void VoiceChanger::InitLocked(int r, int ch)
{
    if (ch != 1 && ch != 2) {
        AveLogLevel(0, "[ERROR] VoiceChanger: Error: Illegal number of channels\n");
        return;
    }
    if (r < 8000 || r > 64000) {
        // The sine table and the stages' windows cover 8..64 kHz.
        AveLogLevel(0, "[ERROR] VoiceChanger: Error: Illegal sample rate %d\n", r);
        return;
    }
    channels = ch;
    inputRate = r;
    if (r == 48000 || r == 44100) {
        resampling = true;
        processRate = 32000;
        AveLogLevel(2, "[INFO] VoiceChanger -- Init set dowmSamplerate [%d] to samplerate_:[%d]\n", r, 32000);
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
    AveLogLevel(2,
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
    FIFOSamplePipe* stage = pTDStretch;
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
        stage = pCPvoc;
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
        AveLogLevel(2, "[INFO] VoiceChanger : Sample rate not defined\n");
        return -1;
    }
    if (count > kMaxSamplesPerCall || (ch != 1 && ch != 2) || count % ch != 0) {
        if (in != out) {
            std::memmove(out, in, sizeof(int16_t) * count);
        }
        AveLogLevel(0, "[ERROR] VoiceChanger: Process refused %d samples of %d channels\n", count, ch);
        return -1;
    }
    // Settings that SetShift writes on a control thread, read once under the lock for this call.
    bool modulateNow;
    bool dynNow;
    double rateNow;
    float shiftNow;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        modulateNow = modulateSig;
        dynNow = dynshift;
        rateNow = rate;
        shiftNow = shift;
        if (ch != channels) {
            InitLocked(inputRate, ch);
            AveLogLevel(2, "[INFO] VoiceChanger : channel changed! Init!\n");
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
    int n;
    if (resampling) {
        int bytes = kResamplerBytes;
        if (PcmResampler::Process(&downResampler, in, count * 2, inputRate, channels, work16, &bytes, 32000,
                                  channels) != 0) {
            bytes = 0;
        }
        n = bytes / (2 * channels);
    } else {
        std::memcpy(work16, in, sizeof(int16_t) * count);
        n = count / channels;
    }
    for (int i = 0; i < n * channels; ++i) {
        workFloat[i] = work16[i];
    }
    putSamples(workFloat, static_cast<uint32_t>(n));
    const uint32_t held = pRateTransposer->numSamples();
    uint32_t wanted = static_cast<uint32_t>(n);
    if (mode != 1 && !outputStarted) {
        // One vocoder step (H frames at the tempo changer, H / rate after the transposer) more
        // than a call takes, so the steps' bursts never leave a later call short.
        const double r = std::min(std::max(rateNow, 0.5), 2.0);
        const double step = dynNow ? pCPvoc->synthesisHop() * 1.25 : pCPvoc->synthesisHop() / r;
        wanted += static_cast<uint32_t>(std::ceil(step)) + 16u;
    }
    if (held < wanted) {
        std::memset(work16, 0, sizeof(int16_t) * n * channels);
        AveLogLevel(2, "[INFO] VoiceChanger: no enough data! samples=%d\n", static_cast<int>(held));
    } else {
        outputStarted = true;
        receiveSamples(workFloat, static_cast<uint32_t>(n));
        for (int f = 0; f < n; ++f) {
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
    }
    if (resampling) {
        int bytes = count * 2;  // never more than the caller's frame
        if (PcmResampler::Process(&upResampler, work16, n * channels * 2, 32000, channels, out, &bytes,
                                  inputRate, channels) != 0) {
            bytes = 0;
        }
        const int written = bytes / 2;
        if (written < count) {
            std::memset(out + written, 0, sizeof(int16_t) * (count - written));
        }
    } else {
        std::memcpy(out, work16, sizeof(int16_t) * count);
    }
    latency = LatencyMs(mode, shiftNow);
    return 0;
}

}  // namespace VAV
