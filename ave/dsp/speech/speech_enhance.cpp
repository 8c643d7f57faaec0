/*
 * Runs microphone audio through echo cancellation, noise suppression and an optional two-to-one
 * channel switch, in 10 ms blocks. SpeechEnhance_FarEnd gives playback audio to the delay
 * estimators. SpeechEnhance_Process sends near-end blocks through EchoPath when an echo option is
 * on, then hands the residual and echo estimate to the suppressor, which writes the output. Delay
 * state, far-end peak and mute count live in the container and link the two paths. FarEnd needs a
 * successful Init, while Process without one just passes or mixes the input.
 */
#include "ave/dsp/speech/speech_enhance.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ave/dsp/speech/channel_switch.h"
#include "ave/dsp/speech/delay_estimator.h"
#include "ave/dsp/speech/echo_canceller.h"
#include "ave/dsp/speech/noise_suppressor.h"
#include "ave/dsp/speech/speech_enhance_verbose.h"

// Zero-filled by Create before any handle is made, which lets Free run on a half-built container.
struct SpeechEnhance {
    int32_t channels;
    int32_t rates[3];
    // Samples per EchoPath step: 80 at 8000 and 16000 Hz, 160 at 32000 Hz, so a 10 ms block is one
    // step at 8000 Hz and two at the higher rates.
    int32_t subBlock;
    int32_t aecBlock;
    DelayEstimator* delayEstimators[2];
    EchoCanceller* echoCancellers[2];
    NoiseSuppressor* noiseSuppressors[2];
    ChannelSwitch* channelSwitch;
    int32_t rate;
    // 1 from Init until FarEnd meets a nonzero sample; while it is 1, EchoPath does not call the
    // canceller.
    int32_t zeroFarEnd;
    // 10 ms blocks of start-up mute granted since the last Init, at most kStartupMuteBlocks.
    int32_t startupMuteUsed;
    // Smoothed far-end peak, 0 to 5000, updated by FarEnd only while delayStable is 0.
    float farPeak;
    // Shared by both channels: holds the answer of the estimator that EchoPath ran last.
    int32_t delayStable;
    int32_t route;
    int32_t initialised;
    // Modes last set (-1: never). Init restores the suppressors' defaults, so they are applied
    // again after every Init, including the one Process runs on a channel-count change.
    int32_t nsMode;
    int32_t aecMode;
    // Device latency hint in ms as last set (-1: none). The estimators take a hint only once
    // initialised, and the capture module sets it before Init, so every Init hands it on.
    int32_t deviceLatencyMs;
};

namespace {

constexpr int kMaxBlock = 320;
// Largest canceller block that Init sets up; EchoPath takes no longer ones because its stack
// arrays have this size.
constexpr int kMaxAecBlock = 128;
constexpr int kStartupMuteBlocks = 60;

int BlockSamples(int rate)
{
    return rate / 100;
}

int16_t ToS16(float v)
{
    // Saturate, then truncate toward zero.
    v = std::clamp(v, -32768.0f, 32767.0f);
    return static_cast<int16_t>(v);
}

void CopyPlanes(const int16_t* in, int16_t* out, int n, int channels)
{
    if (in == nullptr || out == nullptr || n <= 0 || channels <= 0 || in == out) {
        return;
    }
    std::memmove(out, in, static_cast<size_t>(n) * static_cast<size_t>(channels) * sizeof(int16_t));
}

void ReadFloats(RingBuffer* ring, float* dst, int count)
{
    // Requests reach 160 samples, one sub-block at 32000 Hz, so room for a single canceller block
    // of 128 would be too small.
    float scratch[kMaxAecBlock * 2];
    void* p = nullptr;
    const size_t got = RingBuffer_Read(ring, &p, scratch, static_cast<size_t>(count));
    if (got > 0 && p != nullptr) {
        std::memcpy(dst, p, got * sizeof(float));
    }
    std::fill(dst + got, dst + count, 0.0f);
}

void ReadShorts(RingBuffer* ring, int16_t* dst, int count)
{
    int16_t scratch[kMaxAecBlock];
    void* p = nullptr;
    const size_t got = RingBuffer_Read(ring, &p, scratch, static_cast<size_t>(count));
    if (got > 0 && p != nullptr) {
        std::memcpy(dst, p, got * sizeof(int16_t));
    }
    std::fill(dst + got, dst + count, int16_t{0});
}

// Delay estimation and echo cancellation of one 10 ms block of one channel, re-framed from
// sub-blocks into echo-canceller blocks and back through the estimator's rings.
void EchoPath(SpeechEnhance* se, int c, const int16_t* own, const int16_t* nearMix, int aecOn, int delayEstOn,
              float* residual, float* echo)
{
    DelayEstimator* de = se->delayEstimators[c];
    EchoCanceller* ec = se->echoCancellers[c];
    const int sub = se->subBlock;
    const int subBlocks = BlockSamples(se->rate) / sub;
    for (int s = 0; s < subBlocks; ++s) {
        const int a = EchoCanceller_GetBlockLen(ec);
        // Ring B carries the channel's own signal for the canceller, ring A the mix for the
        // estimator. Both gain and lose equal counts, so the loop tests ring A alone.
        RingBuffer_Write(de->nearRingB, own + s * sub, static_cast<size_t>(sub));
        RingBuffer_Write(de->nearRingA, nearMix + s * sub, static_cast<size_t>(sub));
        // A canceller without a valid block length would never drain the ring.
        while (a > 0 && a <= kMaxAecBlock && static_cast<int>(RingBuffer_AvailableRead(de->nearRingA)) >= a) {
            int16_t ownBlock[kMaxAecBlock];
            int16_t mixBlock[kMaxAecBlock];
            int16_t scratch[kMaxAecBlock];
            float res[kMaxAecBlock];
            float est[kMaxAecBlock];
            ReadShorts(de->nearRingB, ownBlock, a);
            ReadShorts(de->nearRingA, mixBlock, a);
            DelayEstimator_Process(de, mixBlock, a, scratch);
            const int16_t* left = nullptr;
            const int16_t* right = nullptr;
            const int16_t* farMix = nullptr;
            int farChannels = -1;
            DelayEstimator_GetAlignedFarend(de, &left, &right, &farMix, &farChannels);
            se->delayStable = DelayEstimator_IsStable(de);
            // EchoPath runs when either option is on, so the last term stops cancellation when
            // only delay estimation is wanted; the estimator has run by then.
            const bool cancel = left != nullptr && !se->zeroFarEnd && !(delayEstOn && !aecOn);
            // A mono far end passes its mix in the left slot. If the canceller is skipped or
            // returns nonzero, the near signal goes through unchanged with a zero echo estimate,
            // so the output rings still receive a full block.
            if (!cancel || EchoCanceller_Process(ec, ownBlock, farChannels == 1 ? farMix : left, right, res,
                                                 est, se->delayStable, farChannels) != 0) {
                for (int i = 0; i < a; ++i) {
                    res[i] = ownBlock[i];
                    est[i] = 0.0f;
                }
            }
            RingBuffer_Write(de->outRingA, res, static_cast<size_t>(a));
            RingBuffer_Write(de->outRingB, est, static_cast<size_t>(a));
        }
        // Sub-blocks and canceller blocks differ in size, so the first outputs fall short. With
        // sub-blocks of 80, canceller blocks of 64 and empty rings, the first three steps each
        // yield 64 and rewind by 16; the fourth yields 128, and from then on no rewind is needed.
        // What remains is a steady lag of 48 samples.
        const int r = static_cast<int>(RingBuffer_AvailableRead(de->outRingA));
        if (r < sub) {
            // Short at start-up: repeat samples read before.
            RingBuffer_MoveReadPtr(de->outRingA, r - sub);
            // Both output rings move by the same amount, which keeps residual and echo aligned
            // sample by sample.
            RingBuffer_MoveReadPtr(de->outRingB, r - sub);
        }
        ReadFloats(de->outRingA, residual + s * sub, sub);
        ReadFloats(de->outRingB, echo + s * sub, sub);
    }
    float tailRatio = 0.0f;
    float tailHeadroomMs = 0.0f;
    EchoCanceller_GetMetrics(ec, &tailRatio, &tailHeadroomMs);
    NoiseSuppressor_SetLatency(se->noiseSuppressors[c], tailRatio, tailHeadroomMs);
}

}  // namespace

// Builds the components of both channels whatever count is used later, so a change from mono to
// stereo in Process only needs Init.
SpeechEnhance* SpeechEnhance_Create(int32_t* error, int delayEstimatorType)
{
    auto* se = static_cast<SpeechEnhance*>(std::calloc(1, sizeof(SpeechEnhance)));
    int32_t code = 2;
    bool ok = se != nullptr;
    if (ok) {
        se->route = 1;
        se->nsMode = -1;
        se->aecMode = -1;
        se->deviceLatencyMs = -1;
        for (int c = 0; c < 2 && ok; ++c) {
            ok = EchoCanceller_Create(&se->echoCancellers[c]) == 0 &&
                 DelayEstimator_Create(&se->delayEstimators[c], c, delayEstimatorType) == 0;
            // Nulling the handle makes Free skip it; code 7 sets this failure apart from the
            // default 2.
            if (ok && NoiseSuppressor_Create(&se->noiseSuppressors[c]) != 0) {
                se->noiseSuppressors[c] = nullptr;
                code = 7;
                ok = false;
            }
        }
        if (ok) {
            se->channelSwitch = ChannelSwitch_Create();  // a null switch is tolerated everywhere
        }
    }
    if (!ok) {
        SpeechEnhance_Free(se);
        if (error != nullptr) {
            *error = code;
        }
        return nullptr;
    }
    return se;
}

int SpeechEnhance_Free(SpeechEnhance* se)
{
    if (se == nullptr) {
        return 2;
    }
    for (int c = 0; c < 2; ++c) {
        EchoCanceller_Free(&se->echoCancellers[c]);
        if (se->delayEstimators[c] != nullptr) {
            DelayEstimator_Free(se->delayEstimators[c]);
        }
        if (se->noiseSuppressors[c] != nullptr) {
            NoiseSuppressor_Free(se->noiseSuppressors[c]);
        }
    }
    ChannelSwitch_Free(se->channelSwitch);
    std::free(se);
    return 0;
}

// Turns the container off first, so a refused call leaves it off and Process falls back to its
// pass-through until a later Init succeeds.
int SpeechEnhance_Init(SpeechEnhance* se, int rate1, int rate2, int rate3, int channels)
{
    if (se == nullptr) {
        return 2;
    }
    se->initialised = 0;
    se->rate = rate2;
    const bool supported = rate1 == 8000 || rate1 == 16000 || rate1 == 32000;
    if (!supported || rate1 != rate2 || rate2 != rate3) {
        return 1;
    }
    if (channels > 2 || channels < 1) {
        return 8;
    }
    se->subBlock = rate2 == 32000 ? 160 : 80;
    se->aecBlock = rate2 == 32000 ? 128 : 64;
    se->rates[0] = rate1;
    se->rates[1] = rate2;
    se->rates[2] = rate3;
    se->channels = channels;
    // Only the active channels are prepared; going from one to two channels in Process runs Init
    // again and so covers the second.
    for (int c = 0; c < channels; ++c) {
        EchoCanceller_Init(se->echoCancellers[c], se->aecBlock, 6, rate2);
        if (DelayEstimator_Init(se->delayEstimators[c], rate2) == 0) {
            setDeviceLatency(se->delayEstimators[c], se->deviceLatencyMs);
        }
        NoiseSuppressor_Init(se->noiseSuppressors[c], rate2);
        if (se->nsMode >= 0) {
            NoiseSuppressor_SetMode(se->noiseSuppressors[c], se->nsMode);
        }
        if (se->aecMode >= 0) {
            NoiseSuppressor_SetAecMode(se->noiseSuppressors[c], se->aecMode);
        }
    }
    ChannelSwitch_SetRate(se->channelSwitch, rate2);
    se->farPeak = 0.0f;
    se->zeroFarEnd = 1;
    se->startupMuteUsed = 0;
    se->initialised = 1;
    return 0;
}

// Notes whether any sound has arrived, tracks the peak that Process uses for the start-up mute,
// then gives the same samples to each active channel's estimator.
int SpeechEnhance_FarEnd(SpeechEnhance* se, const int16_t* pcm, int16_t samplesPerChannel, int16_t channels,
                         float level)
{
    if (se == nullptr) {
        return 2;
    }
    if (!se->initialised) {
        return 5;
    }
    if (samplesPerChannel <= 0 || channels <= 0) {
        return 4;
    }
    if (pcm == nullptr) {
        return 2;
    }
    const int n = samplesPerChannel;
    const int total = n * channels;
    // Latches: after one nonzero sample the buffers are not scanned again until the next Init.
    if (se->zeroFarEnd == 1) {
        se->zeroFarEnd = std::all_of(pcm, pcm + total, [](int16_t v) { return v == 0; }) ? 1 : 0;
    }
    if (se->delayStable == 0) {
        // A level inside this range counts as silence and clears the peak, whatever the samples
        // hold. The unknown level -2 lies outside it, so the peak is then measured.
        if (level > -0.1f && level < 5.0f) {
            se->farPeak = 0.0f;
        } else {
            int peak = 0;
            for (int i = 0; i < n; ++i) {
                int s = 0;
                if (channels == 1) {
                    s = pcm[i];
                } else {
                    s = (pcm[i * channels] + pcm[i * channels + 1]) >> 1;
                }
                peak = std::max(peak, std::abs(s));
            }
            const float p = static_cast<float>(std::min(peak, 5000));
            // Rises faster than it falls. From 0, one call with peak 5000 gives 0.3 * 5000 = 1500,
            // already over the 800 that Process asks for; from there 16 silent calls bring it
            // below 800.
            const float a = se->farPeak > p ? 0.96f : 0.7f;
            se->farPeak = a * se->farPeak + (1.0f - a) * p;
        }
    }
    for (int c = 0; c < se->channels; ++c) {
        const int r = DelayEstimator_AddFarend(se->delayEstimators[c], pcm, samplesPerChannel, channels);
        if (r < 0) {
            return r;
        }
    }
    return 0;
}

// Checks the arguments, works out the mute grant, runs the blocks, then folds two planes into one
// if the switch is on. Without an initialised container it passes the audio on and returns 0.
int SpeechEnhance_Process(SpeechEnhance* se, const int16_t* in, int16_t samplesPerChannel, int channels,
                          int16_t* out, int32_t* outSamples, int32_t* outChannels, int aecOn, int nsOn,
                          int channelSwitchOn, int delayEstOn, int echoShape)
{
    const int n = samplesPerChannel;
    if (se == nullptr) {
        CopyPlanes(in, out, n, channels);
        if (outChannels != nullptr) {
            *outChannels = channels;
        }
        if (outSamples != nullptr) {
            *outSamples = n;
        }
        return 0;
    }
    // The switch needs two planes; with any other count it stays out of the way.
    const bool switchOn = channelSwitchOn != 0 && channels == 2;
    // Read once before the loop: a choice the switch makes during this call affects the output
    // only from the next call on.
    int sel = 0;
    int locked = 0;
    if (switchOn) {
        sel = ChannelSwitch_GetSelected(se->channelSwitch);
        locked = ChannelSwitch_GetState(se->channelSwitch);
        if (outChannels != nullptr) {
            *outChannels = 1;
        }
    }
    if (!se->initialised) {
        if (switchOn && in != nullptr && out != nullptr && n > 0) {
            for (int i = 0; i < n; ++i) {
                // Takes plane sel when the choice is locked, else the average of both. With n =
                // 160 and sel = 1, output sample 0 is in[160].
                out[i] =
                    locked && sel >= 0 ? in[sel * n + i] : static_cast<int16_t>((in[i] + in[n + i]) >> 1);
            }
            if (outChannels != nullptr) {
                *outChannels = 1;
            }
        } else {
            CopyPlanes(in, out, n, channels);
            if (outChannels != nullptr) {
                *outChannels = channels;
            }
        }
        if (outSamples != nullptr) {
            *outSamples = n;
        }
        return 0;
    }
    if (n <= 0 || channels <= 0) {
        return 4;
    }
    if (in == nullptr || out == nullptr || outSamples == nullptr) {
        return 2;
    }
    if (se->rates[0] != se->rate || se->rates[1] != se->rate || se->rates[2] != se->rate) {
        return 1;
    }
    if (se->rate != 8000 && se->rate != 16000 && se->rate != 32000) {
        return 5;
    }
    const int block = BlockSamples(se->rate);
    if (n % block != 0) {
        return 4;
    }
    // Refused before the re-initialisation below, which would leave the container off.
    if (channels > 2) {
        return 8;
    }
    // A new channel count restarts the container, so the mute budget and the far-end peak start
    // afresh too.
    if (channels != se->channels && SpeechEnhance_Init(se, se->rate, se->rate, se->rate, channels) != 0) {
        return 8;
    }
    *outSamples = n;
    const int blocks = n / block;
    int grant = 0;
    // The mute is for the time before the delay is stable, with loud playback on a nonzero route.
    // With 58 blocks used and 4 in this call the grant is 2, so blocks 0 and 1 get the flag.
    if (aecOn && se->delayStable == 0 && se->farPeak > 800.0f && se->route != 0) {
        grant = std::min(blocks, std::max(0, kStartupMuteBlocks - se->startupMuteUsed));
        se->startupMuteUsed += grant;
    }
    int first = 0;
    int last = channels - 1;
    // Once locked, the other microphone is skipped, so its canceller and suppressor see none of
    // this audio.
    if (switchOn && locked && sel >= 0) {
        first = sel;
        last = sel;
    }
    int result = 0;
    for (int b = 0; b < blocks; ++b) {
        const int offset = b * block;
        for (int c = first; c <= last; ++c) {
            const int16_t* own = in + c * n + offset;
            int16_t* outBlock = out + c * n + offset;
            DelayEstimator* de = se->delayEstimators[c];
            // Cleared so that a mark from an earlier block does not reach the suppressor again.
            de->delayJumped = 0;
            float residual[kMaxBlock];
            float echo[kMaxBlock];
            if (delayEstOn || aecOn) {
                int16_t mix[kMaxBlock];
                const int16_t* nearMix = own;
                // With two microphones both estimators follow the same average, while each
                // canceller still gets its own channel.
                if (channels == 2) {
                    for (int i = 0; i < block; ++i) {
                        mix[i] = static_cast<int16_t>((in[offset + i] + in[n + offset + i]) >> 1);
                    }
                    nearMix = mix;
                }
                EchoPath(se, c, own, nearMix, aecOn, delayEstOn, residual, echo);
            } else {
                for (int i = 0; i < block; ++i) {
                    residual[i] = own[i];
                    echo[i] = 0.0f;
                }
            }
            if (nsOn || aecOn) {
                if (NoiseSuppressor_Process(se->noiseSuppressors[c], residual, echo, outBlock, block, nsOn,
                                            aecOn, de->delayJumped, b < grant ? 1 : 0, echoShape) != 0) {
                    // Never hand out stale audio: the block passes unsuppressed and the call fails.
                    for (int i = 0; i < block; ++i) {
                        outBlock[i] = ToS16(residual[i]);
                    }
                    result = 7;
                }
                if (switchOn) {
                    const ChannelBlockInfo info{EchoCanceller_GetEchoDetected(se->echoCancellers[c]),
                                                c,
                                                own,
                                                outBlock,
                                                echo,
                                                residual,
                                                block};
                    ChannelSwitch_Process(se->channelSwitch, &info);
                }
            } else {
                for (int i = 0; i < block; ++i) {
                    outBlock[i] = ToS16(residual[i]);
                }
            }
        }
    }
    if (switchOn) {
        *outChannels = 1;
        // Without a choice the planes are averaged. A choice of 1 moves that plane to the front; 0
        // is already there.
        if (sel < 0) {
            for (int i = 0; i < n; ++i) {
                out[i] = static_cast<int16_t>((out[i] + out[n + i]) >> 1);
            }
        } else if (sel == 1) {
            std::memmove(out, out + n, static_cast<size_t>(n) * sizeof(int16_t));
        }
    } else if (outChannels != nullptr) {
        *outChannels = channels;
    }
    return result;
}

// A container never given a rate still holds 0, which Init refuses; that result is dropped and 0
// returned.
int SpeechEnhance_Reset(SpeechEnhance* se)
{
    if (se != nullptr) {
        SpeechEnhance_Init(se, se->rate, se->rate, se->rate, se->channels);
    }
    return 0;
}

// Goes to both suppressors, even one not in use. Init applies the stored value again only if it is
// not negative.
int SpeechEnhance_SetNsMode(SpeechEnhance* se, int mode)
{
    if (se == nullptr) {
        return 2;
    }
    se->nsMode = mode;
    NoiseSuppressor_SetMode(se->noiseSuppressors[0], mode);
    NoiseSuppressor_SetMode(se->noiseSuppressors[1], mode);
    return 0;
}

int SpeechEnhance_SetAecMode(SpeechEnhance* se, int mode)
{
    if (se == nullptr) {
        return 2;
    }
    se->aecMode = mode;
    NoiseSuppressor_SetAecMode(se->noiseSuppressors[0], mode);
    NoiseSuppressor_SetAecMode(se->noiseSuppressors[1], mode);
    return 0;
}

int SpeechEnhance_SetVerbose(SpeechEnhance* /*se*/, int flag)
{
    gSpeechEnhanceVerbose.store(flag, std::memory_order_relaxed);
    return 0;
}

int SpeechEnhance_GetDelay(SpeechEnhance* se, int* delayMs, int* second, int channel)
{
    if (se == nullptr || channel < 0 || channel > 1) {
        return -1;
    }
    return DelayEstimator_GetDelay(se->delayEstimators[channel], delayMs, second);
}

// The estimators' results are dropped, so 0 means the hint was stored, not that it is already in
// use.
int SpeechEnhance_SetDeviceLatency(SpeechEnhance* se, int ms)
{
    if (se == nullptr) {
        return -1;
    }
    se->deviceLatencyMs = ms;
    setDeviceLatency(se->delayEstimators[0], ms);  // -1 while not initialised: Init applies it
    setDeviceLatency(se->delayEstimators[1], ms);
    return 0;
}

// Process also reads the stored route: with 0 it grants no start-up mute. The adaptive argument
// goes to the cancellers only.
int SpeechEnhance_SetAudioRoute(SpeechEnhance* se, int route, int adaptive)
{
    if (se == nullptr) {
        return -1;
    }
    se->route = route;
    for (int c = 0; c < 2; ++c) {
        EchoCanceller_SetRoute(se->echoCancellers[c], route, adaptive);
        NoiseSuppressor_SetRoute(se->noiseSuppressors[c], route);
    }
    return 0;
}
