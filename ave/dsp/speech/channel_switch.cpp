/*
 * Chooses one of two near-end channels and, once the evidence is firm, locks the choice. Each
 * block is high-passed, measured and classified as voice or not by its channel's analyser. The
 * results wait in a shared status, so channel 0 has to be fed before channel 1, whose block
 * triggers the decision for the pair. Level comparison then rules channels valid or invalid, while
 * votes on echo strength settle which one is preferred. Selection follows from both, and after the
 * lock further blocks are ignored.
 */
#include "ave/dsp/speech/channel_switch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "ave/dsp/speech/voice_activity_detector.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/pcm/fft.h"

namespace {

constexpr int kMaxLen = 640;
constexpr int kMaxFft = 512;
// Voice classes: 100 is voice as the detector reports it, -100 stands for not yet judged, and 0
// for no voice or for voice that was rejected.
constexpr int kVoice = 100;
constexpr int kUnknown = -100;

// The numerator is g * (1, -2, 1), a double zero at DC, so a constant offset is removed
// completely.
struct HighPassCoefficients {
    float g;
    float c[3];  // 1, a1, a2
};

// In force from creation until SetRate brings a different rate that has a set of its own.
constexpr HighPassCoefficients kCreationSet{0.993082f, {1.0f, -1.986116f, 0.986212f}};
constexpr HighPassCoefficients kSet8k{0.945977f, {1.0f, -1.889033f, 0.894874f}};
constexpr HighPassCoefficients kSet16k{0.972614f, {1.0f, -1.944478f, 0.945978f}};
constexpr HighPassCoefficients kSet32k{0.986212f, {1.0f, -1.972234f, 0.972614f}};
constexpr HighPassCoefficients kSet44k{0.989976f, {1.0f, -1.979851f, 0.980053f}};

struct ChannelHighPass {
    float x1[2], x2[2], y1[2], y2[2];
    float g;
    // Points into one of the constant sets above; nothing to free.
    const float* coefficients;

    void Clear()
    {
        std::fill(std::begin(x1), std::end(x1), 0.0f);
        std::fill(std::begin(x2), std::end(x2), 0.0f);
        std::fill(std::begin(y1), std::end(y1), 0.0f);
        std::fill(std::begin(y2), std::end(y2), 0.0f);
    }
    void Set(const HighPassCoefficients& set)
    {
        g = set.g;
        coefficients = set.c;
    }
    // Mode 1: one plane, mode 2: two consecutive planes; other modes do nothing.
    void Process(int16_t* data, int n, int mode)
    {
        if (mode != 1 && mode != 2) {
            return;
        }
        for (int p = 0; p < mode; ++p) {
            int16_t* x = data + p * n;
            for (int i = 0; i < n; ++i) {
                const float in = x[i];
                // The feedback uses the unclamped float output. Clamping applies only to the
                // stored sample, so saturation does not disturb the filter's memory.
                const float y =
                    g * (in - 2.0f * x1[p] + x2[p]) - coefficients[1] * y1[p] - coefficients[2] * y2[p];
                // The older value has to be moved before the newer one overwrites it.
                x2[p] = x1[p];
                x1[p] = in;
                y2[p] = y1[p];
                y1[p] = y;
                x[i] = static_cast<int16_t>(std::clamp(y, -32768.0f, 32767.0f));
            }
        }
    }
};

// Counters for the log only; no decision reads them.
struct ChannelStats {
    int32_t classes[2][6];  // five level classes, then tonal blocks
    int32_t valid[2];
    int32_t invalid[2];
    int32_t invalid2[2];
    int32_t frames;
    int32_t lastPrint;
};

// Classifies the blocks of one channel. The detector's voice verdict is overruled when the
// residual is tonal or the level hardly varies, as with a steady tone or hum. Owns its FFT
// workspace.
struct ChannelAnalyser {
    int32_t channel = 0;
    int32_t rate = 0;
    VoiceActivityDetector vad;
    float history[kMaxFft] = {};
    float window[kMaxFft] = {};
    int32_t nbins = 0;
    int32_t hop = 0;
    int32_t fftSize = 0;
    FftWorkspace* fft = nullptr;
    // 0 when the workspace is missing or the rate has no transform size. Tonal then answers false,
    // while the detector and the level test carry on.
    int32_t enabled = 0;
    float noiseLevel = 500.0f;
    float levelMin = 1.0f;
    float levelMax = 1.0f;
    float levelSpread = 2.0f;
    float levelHold = 0.0f;
    // Read by Tonal in the next block, which makes its threshold depend on the previous verdict.
    int32_t lastResult = 0;
    int32_t count = 0;

    explicit ChannelAnalyser(int c) : channel(c)
    {
        vad.SetMode(3);
        if (FFT_Create(&fft) != 0) {
            fft = nullptr;
        }
    }
    ~ChannelAnalyser()
    {
        if (fft != nullptr) {
            FFT_Free(&fft);
        }
    }

    void Init(int r)
    {
        rate = r;
        enabled = fft != nullptr ? 1 : 0;
        int h = 0;
        int size = 0;
        switch (r) {
            case 8000:
                h = 80;
                size = 128;
                break;
            case 16000:
                h = 160;
                size = 256;
                break;
            case 32000:
                h = 320;
                size = 512;
                break;
            default: break;
        }
        if (size == 0 || !enabled || FFT_Init(fft, size, 1) != 0) {
            AveLog("ChannelSwitch -- Init FFT failed, samplerate:%d.\n", r);
            enabled = 0;
        } else {
            hop = h;
            fftSize = size;
            // A square-root Hann window cut in the middle with a flat stretch between its halves.
            // For size 256 it rises over 0..95, stays at 1 over 96..159 and falls over 160..255.
            const int a = size / 4;
            const int e = 3 * size / 4;
            const int b = e / 2;
            const double pi = std::acos(-1.0);
            for (int i = 0; i < e; ++i) {
                const float v = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2.0 * pi * i / e)));
                if (i < b) {
                    window[i] = v;
                } else {
                    window[i + a] = v;
                }
            }
            for (int i = b; i < b + a; ++i) {
                window[i] = 1.0f;
            }
            nbins = size / 2 + 1;
        }
        std::fill(std::begin(history), std::end(history), 0.0f);
        noiseLevel = 500.0f;
        levelMin = 1.0f;
        levelMax = 1.0f;
        levelSpread = 2.0f;
        levelHold = 0.0f;
        lastResult = 0;
        count = 0;
    }

    // Tells whether nearly all energy of the residual's recent spectrum lies in one peak and its
    // two neighbours.
    bool Tonal(const float* residual, int n)
    {
        if (!enabled || hop <= 0) {
            return false;
        }
        const int take = std::min(n, hop);
        // Slides the history so that the newest samples sit at its end; the transform is longer
        // than one hop and needs the overlap.
        std::memmove(history, history + take, sizeof(float) * static_cast<size_t>(fftSize - take));
        std::memcpy(history + fftSize - take, residual, sizeof(float) * static_cast<size_t>(take));
        float windowed[kMaxFft];
        float spectrum[kMaxFft];
        for (int i = 0; i < fftSize; ++i) {
            windowed[i] = history[i] * window[i];
        }
        FFT_Forward(windowed, spectrum, fftSize, fft);
        float power[kMaxFft / 2 + 1] = {};
        double sum = 0.0;
        int peak = 0;
        // DC and the top bin are left out. Their power stays zero, so reading both neighbours of
        // the peak remains within the array.
        for (int k = 1; k <= nbins - 2; ++k) {
            power[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
            sum += power[k];
            if (peak == 0 || power[k] > power[peak]) {
                peak = k;
            }
        }
        // A peak this weak is not judged, however narrow it is.
        if (peak <= 0 || power[peak] <= 10000.0f) {
            return false;
        }
        const double around = static_cast<double>(power[peak - 1]) + power[peak] + power[peak + 1];
        // Hysteresis: after a 0 result a share above 80 percent is enough, otherwise it takes 95.
        // The added 1.0 guards against division by zero.
        return around / (sum + 1.0) > (lastResult == 0 ? 0.8 : 0.95);
    }

    // Tells whether the level over the noise floor has been nearly constant, which speech is not.
    bool Flat(const int16_t* filtered, int n, ChannelStats& stats)
    {
        float total = 0.0f;
        for (int i = 0; i < n; ++i) {
            total += static_cast<float>(std::abs(static_cast<int>(filtered[i])));
        }
        const float mean = total / static_cast<float>(hop > 0 ? hop : n);
        if (count < 30) {
            noiseLevel = mean;
        } else {
            // Follows a drop with weight 0.2 but rises by just 0.2 percent per block, so the floor
            // sticks to the quiet passages between words.
            noiseLevel = mean < noiseLevel ? 0.8f * noiseLevel + 0.2f * mean : 1.002f * noiseLevel;
        }
        if (count <= 49) {
            // The first 50 blocks only collect their highest mean, which the first ratio
            // afterwards uses once before it is cleared.
            levelHold = std::max(levelHold, mean);
            return false;
        }
        const float r = std::max(levelHold, mean) / (noiseLevel + 1.0f);
        levelHold = 0.0f;
        const int cls = r < 1.5f ? 0 : r < 2.5f ? 1 : r < 3.5f ? 2 : r < 4.5f ? 3 : 4;
        stats.classes[channel][cls] += 1;
        // Minimum and maximum jump halfway to a new extreme and otherwise creep towards each other
        // by 0.1 percent per block.
        levelMin = r < levelMin ? 0.5f * levelMin + 0.5f * r : 1.001f * levelMin;
        const float maxNext = levelMax < r ? 0.5f * levelMax + 0.5f * r : 0.999f * levelMax;
        levelMax = std::max(levelMin, maxNext);
        // Starting from 2, a constant ratio near 1 gives 1.2 and then 0.72, so a steady level
        // counts as flat from the second block on.
        levelSpread = 0.6f * levelSpread + 0.4f * (levelMax - levelMin);
        return levelSpread < 1.0f;
    }

    int Process(const int16_t* /*raw*/, const int16_t* filtered, const float* residual, int n,
                ChannelStats& stats)
    {
        int v = kUnknown;
        // The detector is held back for the first 50 blocks, while the two tests below run from
        // the start so that their history is filled by then.
        if (count >= 50) {
            // The length is passed in bytes, hence n * 2.
            v = vad.Process(filtered, n * 2, rate, 1, nullptr);
        }
        const bool tonal = Tonal(residual, n);
        if (tonal) {
            stats.classes[channel][5] += 1;
        }
        const bool flat = Flat(filtered, n, stats);
        const int result = v == kVoice && (tonal || flat) ? 0 : v;
        lastResult = result;
        count += 1;
        return result;
    }
};

struct ChannelStatus {
    float peakIn;
    float peakOut;
    float peakEcho;
    int32_t echoDetected;
    int32_t voiceClass;
};

}  // namespace

// State of one switch. The level rules fill valid, the echo votes fill the pref fields, and both
// may set selected and locked.
struct ChannelSwitch {
    ChannelStatus status[2];
    int32_t vote0, vote1;
    // Blocks speaking against a channel because it is at least 8 times weaker than the other;
    // evidence in its favour clears the run.
    int32_t lowRun0, highRun1;
    int32_t quiet0, quiet1;
    // 0 undecided, 1 valid, 2 invalid for now, 3 invalid for good.
    int32_t valid[2];
    int32_t prefCount;
    int32_t frame;
    int32_t good0, good1;
    int32_t lastGood0, lastGood1;
    float echoRatio;
    float levelRatio[2];
    float prefProb;
    int32_t prefChannel;
    int32_t selected;
    int32_t prefDecided;
    int32_t locked;
    int32_t prefStable;
    int32_t rate;
    ChannelHighPass rawFilter[2];
    ChannelHighPass outFilter[2];
    std::unique_ptr<ChannelAnalyser> analysers[2];
    ChannelStats stats;
};

namespace {

void PrintStats(ChannelSwitch* s, int forced)
{
    const float frames = static_cast<float>(std::max(1, s->stats.frames));
    for (int c = 0; c < 2; ++c) {
        const int32_t* k = s->stats.classes[c];
        AveLog(
            "[Info] ChannelSwitch -- Stat [%d]: snr:[%0.3f,%0.3f,%0.3f,%0.3f,%0.3f] peak:[%0.3f] valid:[%d] "
            "invalid:[%d] invalid2:[%d], frame:%d, f[%d]\n",
            c, static_cast<float>(k[0]) / frames, static_cast<float>(k[1]) / frames,
            static_cast<float>(k[2]) / frames, static_cast<float>(k[3]) / frames,
            static_cast<float>(k[4]) / frames, static_cast<float>(k[5]) / frames, s->stats.valid[c],
            s->stats.invalid[c], s->stats.invalid2[c], s->stats.frames, forced);
    }
    // Restarts the interval of the periodic report, also after a forced one.
    s->stats.lastPrint = s->stats.frames;
}

// Changes the choice without locking it, so later evidence can still overturn it.
void Select(ChannelSwitch* s, int channel, const char* reason)
{
    s->selected = channel;
    PrintStats(s, 1);
    AveLog("[Info] ChannelSwitch -- select channel %d [%s], cnt:%d\n", channel, reason, s->frame);
}

void Lock(ChannelSwitch* s)
{
    // Final: Process and Decide return early from here on, and nothing in this code clears the
    // flag.
    s->locked = 1;
    PrintStats(s, 1);
    AveLog("[Info] ChannelSwitch -- [stable] select channel %d, cnt:%d\n", s->selected, s->frame);
}

void MarkGood(ChannelSwitch* s, int c)
{
    if (c == 0) {
        s->good0 += 1;
        s->lastGood0 = s->frame;
        s->lowRun0 = 0;
    } else {
        s->good1 += 1;
        s->lastGood1 = s->frame;
        s->highRun1 = 0;
    }
    s->stats.valid[c] += 1;
}

// Validity of channel c from its evidence (good), its run against it and its quiet run.
void UpdateValidity(ChannelSwitch* s, int c, int good, int run, int quiet)
{
    // 1 and 3 are final. 2 is judged again on each call and can still turn into 1 or 3.
    if (s->valid[c] == 1 || s->valid[c] == 3) {
        return;
    }
    const int other = 1 - c;
    if (good > 100) {
        s->valid[c] = 1;
        AveLog("[Info] ChannelSwitch -- channel %d is valid, cnt:%d\n", c, s->frame);
        // Validity alone selects nothing; the channel must also be the one preferred for its echo.
        // Before the first vote result prefChannel is -1 and matches neither.
        if (s->prefChannel == c) {
            if (s->selected != c) {
                Select(s, c, "valid");
            }
            if (s->prefStable) {
                Lock(s);
            }
        }
    } else if (run > 20 || quiet > 100) {
        // Becomes final only once the echo preference is settled; until then the channel may
        // recover.
        s->valid[c] = s->prefStable ? 3 : 2;
        // Falls back to the other channel unless that one has been ruled out as well.
        if (s->selected != other && s->valid[other] != 2 && s->valid[other] != 3) {
            Select(s, other, "another invalid");
        }
        if (s->valid[c] == 3) {
            Lock(s);
        }
    }
}

void LevelRules(ChannelSwitch* s)
{
    ChannelStatus* st = s->status;
    // Smoothed ratios of channel 0 to channel 1, above 1 when channel 0 is louder. The added 1
    // keeps silence from dividing by zero. Ratio 0 (input) serves the quiet test, ratio 1 (output)
    // the voice rules.
    s->levelRatio[0] = 0.9f * s->levelRatio[0] + 0.1f * ((st[0].peakIn + 1.0f) / (st[1].peakIn + 1.0f));
    s->levelRatio[1] = 0.9f * s->levelRatio[1] + 0.1f * ((st[0].peakOut + 1.0f) / (st[1].peakOut + 1.0f));
    const float f = s->levelRatio[1];
    // Credit expires when no good block has come for 1000 frames, so old evidence does not add up
    // with new.
    if (s->frame - s->lastGood0 > 1000) {
        s->good0 = 0;
    }
    if (s->frame - s->lastGood1 > 1000) {
        s->good1 = 0;
    }
    const int v0 = st[0].voiceClass;
    const int v1 = st[1].voiceClass;
    // Voice on channel 0 alone counts for it only if it is also more than 4 times louder; beyond 8
    // times it counts against channel 1 too.
    if ((v0 == kVoice || v0 == kUnknown) && v1 == 0) {
        if (f > 8.0f) {
            s->highRun1 += 1;
            s->stats.invalid[1] += 1;
            MarkGood(s, 0);
        } else if (f > 4.0f) {
            MarkGood(s, 0);
        } else {
            s->lowRun0 = 0;
        }
    } else if (v0 == kVoice && v1 == kVoice) {
        // With voice on both, a channel is good unless the other is at least 4 times louder. At a
        // ratio of 1 both gain, at 0.2 channel 0 just loses its credit, and at 0.1 its run grows;
        // past 20 it becomes invalid.
        if (f > 0.25f) {
            MarkGood(s, 0);
        } else {
            s->good0 = 0;
            if (f > 0.125f) {
                s->lowRun0 = 0;
            } else {
                s->lowRun0 += 1;
                s->stats.invalid[0] += 1;
            }
        }
        if (f < 4.0f) {
            MarkGood(s, 1);
        } else {
            s->good1 = 0;
            if (f < 8.0f) {
                s->highRun1 = 0;
            } else {
                s->highRun1 += 1;
                s->stats.invalid[1] += 1;
            }
        }
    } else if (v0 == 0 && v1 != 0) {
        // Mirror of the first case, with voice missing on channel 0: the ratio has to fall below
        // 1/4, or 1/8 to count against channel 0.
        if (f < 0.125f) {
            s->lowRun0 += 1;
            s->stats.invalid[0] += 1;
            MarkGood(s, 1);
        } else if (f < 0.25f) {
            MarkGood(s, 1);
        } else {
            s->highRun1 = 0;
        }
    }
    // Quiet means a peak under 20, or under 100 while the other channel is over 8 times stronger.
    // The caller runs these rules only when one input exceeds 200, so a pause on both sides is not
    // counted.
    if (st[0].peakIn < 20.0f || (s->levelRatio[0] < 0.125f && st[0].peakIn < 100.0f)) {
        s->quiet0 += 1;
        s->stats.invalid2[0] += 1;
    } else {
        s->quiet0 = 0;
    }
    if (st[1].peakIn < 20.0f || (s->levelRatio[0] > 8.0f && st[1].peakIn < 100.0f)) {
        s->quiet1 += 1;
        s->stats.invalid2[1] += 1;
    } else {
        s->quiet1 = 0;
    }
    UpdateValidity(s, 0, s->good0, s->lowRun0, s->quiet0);
    UpdateValidity(s, 1, s->good1, s->highRun1, s->quiet1);
}

// Votes for the channel with the weaker echo estimate. The 300th vote gives a provisional choice
// and the 1001st a final one, after which this does nothing more.
void EchoPreference(ChannelSwitch* s)
{
    ChannelStatus* st = s->status;
    if (s->prefStable || (!st[0].echoDetected && !st[1].echoDetected)) {
        return;
    }
    if (!(st[0].peakEcho > 200.0f || st[1].peakEcho > 200.0f)) {
        return;
    }
    s->echoRatio = 0.9f * s->echoRatio + 0.1f * st[0].peakEcho / (st[1].peakEcho + 1e-27f);
    float p = 0.0f;
    // Maps the echo ratio to a preference for channel 0, linear in two pieces: 0.5 gives 1, 1
    // gives 0.5 and 2 gives 0.
    if (s->echoRatio > 2.0f) {
        p = 0.0f;
    } else if (s->echoRatio < 0.5f) {
        p = 1.0f;
    } else if (s->echoRatio < 1.0f) {
        p = 1.5f - s->echoRatio;
    } else {
        p = 1.0f - 0.5f * s->echoRatio;
    }
    s->prefProb = 0.985f * s->prefProb + 0.015f * p;
    // The channel already chosen gets an advantage of 0.05, so values near one half do not flip
    // the votes.
    const float threshold = s->prefDecided == 0 ? 0.45f : s->prefDecided == 1 ? 0.55f : 0.5f;
    if (s->prefProb >= threshold) {
        s->vote0 += 1;
    } else {
        s->vote1 += 1;
    }
    const int n = s->prefCount;
    s->prefCount += 1;
    if (n >= 1000) {
        // A tie goes to channel 0.
        s->prefChannel = s->vote0 < s->vote1 ? 1 : 0;
        if (s->valid[s->prefChannel] < 2) {
            s->selected = s->prefChannel;
            s->prefDecided = s->prefChannel;
            // A preferred channel that is still undecided is selected but not locked;
            // UpdateValidity locks it later, once prefStable is set and the channel proves valid.
            if (s->valid[s->prefChannel] == 1) {
                s->locked = 1;
                PrintStats(s, 1);
            }
        }
        AveLog(
            "[Info] ChannelSwitch -- [stable] echo preferred channel:%d, selected:%d, prob:%0.2f, cnt:%d\n",
            s->prefChannel, s->selected, s->prefProb, s->frame);
        s->prefStable = 1;
    } else if (n == 299 && s->prefDecided < 0) {
        // prefChannel is recorded even if that channel is invalid at the moment, so UpdateValidity
        // can select it should it recover.
        s->prefChannel = s->vote0 < s->vote1 ? 1 : 0;
        if (s->valid[s->prefChannel] <= 1) {
            s->selected = s->prefChannel;
            s->prefDecided = s->prefChannel;
            PrintStats(s, 1);
        }
        AveLog("[Info] ChannelSwitch -- echo preferred channel:%d, selected:%d prob:%0.2f, cnt:%d\n",
               s->prefChannel, s->selected, s->prefProb, s->frame);
    }
}

// Judges one pair of blocks; both status entries have to be up to date.
void Decide(ChannelSwitch* s)
{
    s->frame += 1;
    if (s->locked) {
        return;
    }
    ChannelStatus* st = s->status;
    // One channel failing the test is enough to clear the voice class of both. Output 100 against
    // echo 500 fails, as 400 is not above 500.
    if (!(4.0f * st[0].peakOut > st[0].peakEcho && 4.0f * st[1].peakOut > st[1].peakEcho)) {
        // Voice under a strong echo estimate is taken for echo.
        for (ChannelStatus& c : s->status) {
            if (c.voiceClass == kVoice) {
                c.voiceClass = 0;
            }
        }
    }
    s->stats.frames += 1;
    if (s->stats.frames - s->stats.lastPrint > 3000) {
        PrintStats(s, 0);
    }
    // Ratios between two faint signals mean little, so the level rules wait for a peak above 200
    // on either channel.
    if (st[0].peakIn > 200.0f || st[1].peakIn > 200.0f) {
        LevelRules(s);
    }
    EchoPreference(s);
}

float PeakAbs(const int16_t* x, int n)
{
    int m = 0;
    for (int i = 0; i < n; ++i) {
        // Widened to int first, so -32768 gives 32768 instead of overflowing.
        m = std::max(m, std::abs(static_cast<int>(x[i])));
    }
    return static_cast<float>(m);
}

}  // namespace

ChannelSwitch* ChannelSwitch_Create()
{
    std::unique_ptr<ChannelSwitch> s(new (std::nothrow) ChannelSwitch());  // zeroed
    if (s == nullptr) {
        return nullptr;
    }
    for (int c = 0; c < 2; ++c) {
        s->status[c].voiceClass = kUnknown;
        s->valid[c] = 0;
        s->rawFilter[c].Clear();
        s->rawFilter[c].Set(kCreationSet);
        s->outFilter[c].Clear();
        s->outFilter[c].Set(kCreationSet);
        s->analysers[c].reset(new (std::nothrow) ChannelAnalyser(c));
        if (s->analysers[c] == nullptr) {
            // Leaving early frees the switch and the analyser already made through their
            // unique_ptrs.
            return nullptr;
        }
        s->analysers[c]->Init(32000);
    }
    s->echoRatio = 1.0f;
    s->levelRatio[0] = 1.0f;
    s->levelRatio[1] = 1.0f;
    s->prefProb = 0.5f;
    s->prefChannel = -1;
    // -1 until a first choice is made, and GetSelected passes it on.
    s->selected = -1;
    s->prefDecided = -1;
    s->rate = 32000;
    return s.release();  // the caller's until ChannelSwitch_Free
}

void ChannelSwitch_SetRate(ChannelSwitch* s, int rate)
{
    // An unchanged rate keeps the filter memory and the analysers' history.
    if (s == nullptr || rate == s->rate) {
        return;
    }
    const HighPassCoefficients* set = rate == 8000    ? &kSet8k
                                      : rate == 16000 ? &kSet16k
                                      : rate == 32000 ? &kSet32k
                                      : rate == 44100 ? &kSet44k
                                                      : nullptr;
    // Starts the signal path afresh, while votes, validity and a lock survive. A rate without a
    // set keeps the previous coefficients.
    for (int c = 0; c < 2; ++c) {
        s->rawFilter[c].Clear();
        s->outFilter[c].Clear();
        if (set != nullptr) {
            s->rawFilter[c].Set(*set);
            s->outFilter[c].Set(*set);
        }
        s->analysers[c]->Init(rate);
    }
    s->rate = rate;
}

int ChannelSwitch_Process(ChannelSwitch* s, const ChannelBlockInfo* info)
{
    if (s == nullptr || info == nullptr || info->channel < 0 || info->channel > 1) {
        return -1;
    }
    // Locked is not an error; callers may keep feeding blocks at no cost.
    if (s->locked) {
        return 0;
    }
    const int c = info->channel;
    ChannelStatus& st = s->status[c];
    st.echoDetected = info->echoDetected;
    const int n = info->len;
    if (n > 0 && n <= kMaxLen && info->nearIn != nullptr && info->out != nullptr && info->echo != nullptr &&
        info->residual != nullptr) {
        // Filter copies: the blocks belong to the caller.
        int16_t in[kMaxLen];
        int16_t out[kMaxLen];
        std::memcpy(in, info->nearIn, sizeof(int16_t) * static_cast<size_t>(n));
        std::memcpy(out, info->out, sizeof(int16_t) * static_cast<size_t>(n));
        // Each channel has its own filter object, so only the first plane of its memory is used.
        s->rawFilter[c].Process(in, n, 1);
        s->outFilter[c].Process(out, n, 1);
        st.peakIn = PeakAbs(in, n);
        st.peakOut = PeakAbs(out, n);
        float peakEcho = 0.0f;
        for (int i = 0; i < n; ++i) {
            peakEcho = std::max(peakEcho, std::fabs(info->echo[i]));
        }
        st.peakEcho = peakEcho;
        st.voiceClass = s->analysers[c]->Process(info->nearIn, in, info->residual, n, s->stats);
        // Channel 1 completes the pair. Without a valid block from it no decision is made.
        if (c == 1) {
            Decide(s);
        }
    } else {
        // With zero peaks for channel 0, a following loud block on channel 1 still runs Decide,
        // which then counts channel 0 as quiet.
        st.peakIn = 0.0f;
        st.peakEcho = 0.0f;
    }
    return 0;
}

int ChannelSwitch_GetSelected(const ChannelSwitch* s)
{
    // -1 stands both for a null switch and for no choice yet.
    return s == nullptr ? -1 : s->selected;
}

int ChannelSwitch_GetState(const ChannelSwitch* s)
{
    return s == nullptr ? 0 : s->locked;
}

void ChannelSwitch_Free(ChannelSwitch* s)
{
    std::unique_ptr<ChannelSwitch> owned(s);  // and its analysers
}
