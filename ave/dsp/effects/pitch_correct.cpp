// Pitch correction: Yin per frame, note target with hysteresis, TD-PSOLA re-synthesis.
#include "ave/dsp/effects/pitch_correct.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ave/framework/ave_log.h"

namespace VAV {
namespace {

// Retunes PCM by moving pitch periods closer together or further apart. Process applies pending
// settings and hands each channel over in pieces of at most one frame. ProcessChannel gathers them
// until a frame is full, then runs the detector, TargetRatio and Synthesize in that order.
// Synthesize yields a varying number of samples, so Deliver evens them out through a per-channel
// queue. PitchChannel carries the history between calls, while frameBuf, window and produced are
// scratch shared by both channels. Until Init has succeeded and SetMode has enabled the effect,
// Process only copies.
constexpr int kCarryCap = 2880;
constexpr int kPendingCap = 1440;
constexpr int kQueueCap = 2880;
constexpr int kAccCap = 2880;
constexpr int kProducedCap = 5760;

constexpr float kChromatic[30] = {130.8f, 138.6f, 146.8f, 155.6f, 164.8f, 174.6f, 185.0f, 196.0f,
                                  207.7f, 220.0f, 233.1f, 246.9f, 261.6f, 277.2f, 293.6f, 311.1f,
                                  329.6f, 349.2f, 367.0f, 392.0f, 415.3f, 440.0f, 466.2f, 493.9f,
                                  523.3f, 554.4f, 587.3f, 622.3f, 659.3f, 698.5f};
// Continues kChromatic for keys whose two octaves run past its 30 entries: B major ends at 11 + 24
// = 35, which is kAbove[5], 987.8.
constexpr float kAbove[6] = {740.0f, 784.0f, 830.7f, 880.0f, 932.4f, 987.8f};
constexpr int kMajorSteps[15] = {0, 2, 4, 5, 7, 9, 11, 12, 14, 16, 17, 19, 21, 23, 24};
constexpr int kMinorSteps[15] = {0, 2, 3, 5, 7, 8, 10, 12, 14, 15, 17, 19, 20, 22, 24};

// Rows 0..11 are the major scales by key and rows 12..23 the minor ones. Entries rise along a row,
// which the scan in TargetRatio relies on.
struct ScaleTable {
    float rows[24][15];
    ScaleTable()
    {
        for (int row = 0; row < 24; ++row) {
            const int key = row % 12;
            const int* steps = row < 12 ? kMajorSteps : kMinorSteps;
            for (int i = 0; i < 15; ++i) {
                const int k = key + steps[i];
                rows[row][i] = k < 30 ? kChromatic[k] : kAbove[k - 30];
            }
        }
        // The C rows hold 293.7 where the chromatic table has 293.6.
        rows[0][8] = 293.7f;
        rows[12][8] = 293.7f;
    }
};

const ScaleTable& Scales()
{
    static const ScaleTable table;
    return table;
}

int16_t Saturate(float v)
{
    // The negated comparison also catches NaN, which becomes 0. Both limits are tested before the
    // cast because converting an out-of-range float to int16_t is undefined.
    if (!(v > -32768.0f)) {
        return v != v ? 0 : -32768;
    }
    if (v > 32767.0f) {
        return 32767;
    }
    return static_cast<int16_t>(v);  // toward zero
}

}  // namespace

PitchCorrect::PitchCorrect()
{
    std::memset(window, 0, sizeof(window));
    std::memset(static_cast<void*>(state), 0, sizeof(state));
}

PitchCorrect::~PitchCorrect() = default;

int PitchCorrect::Init(int rate, int numChannels)
{
    latencyMs = 0;
    // Both checks come before the configuration is stored, so a refused call leaves the earlier
    // rate, channel count and channel state in place.
    if (numChannels != 1 && numChannels != 2) {
        return -1;
    }
    // The fixed channel state holds 30 ms at up to 48 kHz.
    if (rate < 8000 || rate > 48000) {
        AveLogLevel(kAveLogError, "[ERROR] Pitch Correct -- unsupported SR:%d\n", rate);
        return -1;
    }
    channels = numChannels;
    sampleRate = rate;
    frameSize = static_cast<int32_t>(static_cast<double>(rate) * 0.03);
    for (int c = 0; c < 2; ++c) {
        std::memset(static_cast<void*>(&state[c]), 0, sizeof(PitchChannel));
        yin[c].Configure(frameSize, sampleRate, 0.1f);
    }
    mode = 0;
    tonal = 0;
    maxRatio = 2.0f;
    minRatio = 0.5f;
    // The output queues were just emptied; the next processed call fills them with the initial
    // silence.
    resetPending = true;
    AveLogLevel(kAveLogInfo, "[INFO] Pitch Correct Init!-- framesize:%d, SR:%d, ch:%d\n", frameSize,
                sampleRate, channels);
    return 0;
}

void PitchCorrect::SetMode(bool enable, int newTonal, float newMode)
{
    if (!enable) {
        enabled = false;
        return;
    }
    // Testing !enabled as well makes a return from the disabled state schedule the settings again,
    // even when they have not changed.
    if (newMode != static_cast<float>(requestedMode) || newTonal != requestedTonal || !enabled) {
        // Out-of-range modes select no table (no correction); never convert an unbounded float.
        requestedMode = newMode > -1000.0f && newMode < 1000.0f ? static_cast<int32_t>(newMode) : -1;
        requestedTonal = newTonal;
        modeChanged = true;
    }
    enabled = true;
    AveLogLevel(kAveLogInfo, "[INFO] Pitch Correct -- set mode[%d], tonal:%d\n", requestedMode,
                requestedTonal);
}

void PitchCorrect::Process(const int16_t* in, int count, int numChannels, int16_t* out)
{
    latencyMs = 0;
    if (in == nullptr || out == nullptr || count <= 0) {
        return;
    }
    auto copyThrough = [&] {
        if (in != out) {
            std::memmove(out, in, static_cast<size_t>(count) * sizeof(int16_t));
        }
    };
    if (!enabled || (numChannels != 1 && numChannels != 2)) {
        copyThrough();
        return;
    }
    // An object that was never initialised lands here too: its channel count is 0, so Init is
    // tried with rate 0, refuses, and the input is copied.
    if (numChannels != channels && Init(sampleRate, numChannels) != 0) {
        copyThrough();
        return;
    }
    if (frameSize <= 0) {
        copyThrough();
        return;
    }
    if (modeChanged) {
        mode = requestedMode;
        tonal = requestedTonal;
        modeChanged = false;
    }
    if (resetPending) {
        for (int c = 0; c < channels; ++c) {
            state[c].outQueueCount = static_cast<int32_t>(static_cast<double>(sampleRate) * 0.04);
            std::memset(state[c].outQueue, 0, sizeof(state[c].outQueue));
        }
        resetPending = false;
    }
    const int n = count >> (channels - 1);
    // In-place calls work because the channels are planar and ProcessChannel has read its piece of
    // input before Deliver writes the same stretch of output.
    for (int c = 0; c < channels; ++c) {
        // Longer calls are split so that no more than one frame enters the pending store.
        for (int off = 0; off < n; off += frameSize) {
            const int k = std::min(frameSize, n - off);
            ProcessChannel(c, in + static_cast<size_t>(c) * n + off, k,
                           out + static_cast<size_t>(c) * n + off);
        }
    }
    latencyMs = 40;
}

float PitchCorrect::TargetRatio(PitchChannel& s, float f)
{
    const float* table = nullptr;
    int size = 0;
    if (mode == 2) {
        table = kChromatic;
        size = 30;
    } else if ((mode == 0 || mode == 1) && tonal >= 0 && tonal < 12) {
        table = Scales().rows[tonal + 12 * mode];
        size = 15;
    } else {
        return 1.0f;  // no table for this mode or key
    }
    // Finds the first entry not below f. Pitches above the table end at its last entry, those
    // below it at index 0.
    int u = 0;
    while (u < size && !(f <= table[u])) {
        ++u;
    }
    if (u == size) {
        u = size - 1;
    }
    int index = 0;
    if (u != 0) {
        // Picks the nearer neighbour in Hz, the upper one on a tie. For 225 Hz in the chromatic
        // table, 233.1 is 8.1 away and 220 is 5 away, so 220 wins.
        index = std::fabs(f - table[u]) <= std::fabs(f - table[u - 1]) ? u : u - 1;
    }
    if (index == s.lastNote) {
        // Repeats 0..9 use the note itself, 10..19 the entry above, and so on. lastNote keeps the
        // note found, not the one substituted, so the alternation does not look like a note
        // change.
        int held = index + (s.noteRepeat / 10) % 2;
        if (held > size - 1) {
            // The top entry has none above it, so it alternates with the one below.
            held = size - 2;
        }
        s.noteRepeat += 1;
        index = held;
    } else {
        s.lastNote = index;
        s.noteRepeat = 0;
    }
    // A ratio above 1 widens the mark spacing and lowers the pitch: 225 / 220 gives about 1.023.
    // The lower limit also keeps the ratio positive, without which the loop in Synthesize's
    // interval would not end.
    const float ratio = f / table[index];
    return std::min(maxRatio, std::max(minRatio, ratio));
}

void PitchCorrect::ProcessChannel(int ch, const int16_t* in, int n, int16_t* out)
{
    PitchChannel& s = state[ch];
    int made = 0;
    // Too little for a frame: the samples wait in pending, and Deliver must serve this call from
    // the queue alone.
    if (s.pendingCount + n < frameSize) {
        for (int i = 0; i < n; ++i) {
            s.pending[s.pendingCount + i] = in[i];
        }
        s.pendingCount += n;
    } else {
        // Frame buffer: carry, pending, new samples. n <= frameSize keeps the rest within pending.
        float* buf = frameBuf;
        std::memcpy(buf, s.carry, static_cast<size_t>(s.carryCount) * sizeof(float));
        std::memcpy(buf + s.carryCount, s.pending, static_cast<size_t>(s.pendingCount) * sizeof(float));
        for (int i = 0; i < n; ++i) {
            buf[s.carryCount + s.pendingCount + i] = in[i];
        }
        const int total = s.carryCount + s.pendingCount + n;
        const YinResult r = yin[ch].Detect(buf + s.carryCount);
        float f = r.frequency;
        float period = r.period;
        float ratio = 1.0f;
        const int maxPeriod = (sampleRate / 80) * 2;
        const int minPeriod = static_cast<int>(static_cast<float>(sampleRate) * 0.5f / 500.0f);
        // At 48 kHz the accepted periods are 48..1200 samples. The test is negated so that a NaN
        // period is also treated as unpitched.
        if (!(period <= static_cast<float>(maxPeriod) && period >= static_cast<float>(minPeriod))) {
            // With phase 1 and ratio 1 the synthesis marks fall exactly on the analysis marks, so
            // the grains are not shifted. The period is still needed to space the marks and is
            // therefore forced into 0..maxPeriod.
            s.phase = 1.0f;
            period = std::min(std::trunc(period > 0.0f ? period : 0.0f), static_cast<float>(maxPeriod));
        } else {
            ratio = TargetRatio(s, f);
        }
        made = Synthesize(s, total, period, ratio);
        // Samples past the frame end start the next frame. Since pending was short of a frame and
        // n is at most one frame, rest is also less than a frame.
        const int rest = s.pendingCount + n - frameSize;
        std::memcpy(s.pending, buf + total - rest,
                    static_cast<size_t>(std::min(rest, kPendingCap)) * sizeof(float));
        s.pendingCount = std::min(rest, kPendingCap);
    }
    Deliver(s, made, n, out);
}

// One frame of TD-PSOLA. Positions count from the previous frame's last analysis mark; the
// frame ends at E = frameSize + markBase. Returns the number of samples written to `produced`.
int PitchCorrect::Synthesize(PitchChannel& s, int total, float period, float ratio)
{
    // The carry ends where the previous frame ended, markBase samples after position 0. With
    // carryCount 700 and markBase 300, position 0 is element 400 and the first new sample is
    // position 300.
    const int base = s.carryCount - s.markBase;  // buffer element of position 0
    const int end = frameSize + s.markBase;      // E
    auto x = [&](int pos) {
        const int i = base + pos;
        return i >= 0 && i < total ? frameBuf[i] : 0.0f;
    };
    int made = 0;
    // Outputs the first count accumulator samples and shifts the remainder down, so element 0
    // again stands for the next sample to be output.
    auto emit = [&](int count) {
        for (int j = 0; j < count; ++j) {
            const float v = j < kAccCap ? s.accumulator[j] : 0.0f;
            if (made < kProducedCap) {
                produced[made++] = Saturate(v);
            }
        }
        if (count >= kAccCap) {
            std::memset(s.accumulator, 0, sizeof(s.accumulator));
        } else if (count > 0) {
            std::memmove(s.accumulator, s.accumulator + count,
                         static_cast<size_t>(kAccCap - count) * sizeof(float));
            std::memset(s.accumulator + kAccCap - count, 0, static_cast<size_t>(count) * sizeof(float));
        }
    };

    // The gaps were measured back from the previous frame's end, which is position markBase here.
    // With markBase 240 and synthGap 260 the last synthesis mark is at -20.
    int sLast = s.markBase - s.synthGap;  // previous frame's last synthesis mark
    int cLast = s.markBase - s.markGap;   // and its source mark
    int sPrev = sLast, sPrev2 = sLast, cPrev = cLast;
    int synthCount = 0;

    // Takes a new synthesis mark and its source mark. A grain's falling side depends on the
    // following mark, so each call completes the grain of the mark before it; the newest one stays
    // open.
    auto place = [&](int sm, int src) {
        // Synthesis marks only move forward; one that does not is dropped so that the output
        // stays continuous and its count follows the input.
        if (sm <= sPrev) {
            return;
        }
        if (synthCount == 0) {
            // Rebuild the falling half of the previous frame's last grain.
            const int len = sm - sLast;
            std::memset(s.accumulator, 0, sizeof(s.accumulator));
            for (int j = 0; j <= len && j < kAccCap; ++j) {
                // Falls from 1 at the old mark to 0 at the new one, complementing the rising side
                // added later: 25 samples into a gap of 100 the weights are 0.75 and 0.25.
                const float w = j == 0 ? 1.0f : static_cast<float>(len - j) / static_cast<float>(len);
                s.accumulator[j] = x(cLast + j) * w;
            }
        } else {
            // Grain at the previous synthesis mark: rising over L, falling over R.
            const int len = sPrev - sPrev2;
            // The falling side stops at the next synthesis mark or at the frame end in the source,
            // whichever is nearer. If right is 0, span is at most len and the division by right
            // below is not reached.
            const int right = std::max(0, std::min(sm - sPrev, end - cPrev));
            const int span = std::min(len + right, kAccCap - 1);
            for (int j = 0; j <= span; ++j) {
                float w;
                if (j <= len) {
                    w = len == 0 ? 1.0f : static_cast<float>(j) / static_cast<float>(len);
                } else {
                    w = static_cast<float>(right - (j - len)) / static_cast<float>(right);
                }
                window[j] = w;
            }
            for (int j = 0; j <= span; ++j) {
                const int pos = cPrev - len + j;
                if (base + pos >= 0) {
                    s.accumulator[j] += x(pos) * window[j];
                }
            }
            // Nothing later overlaps the stretch up to the previous mark, so it can go out. Over a
            // frame these stretches add up to the distance the synthesis marks advanced.
            emit(len);
        }
        sPrev2 = sPrev;
        sPrev = sm;
        cPrev = src;
        ++synthCount;
    };
    // Lays synthesis marks between two analysis marks; phase is the position within the interval,
    // 0 at mPrev and 1 at m. With ratio 0.5 and phase 0.5 over 0..100, marks fall at 50 and 100,
    // and phase 0.5 is left for the next interval. With ratio 2 an interval can pass without a
    // mark.
    auto interval = [&](int mPrev, int m) {
        while (s.phase <= 1.0f) {
            const float p = s.phase;
            const int sm =
                static_cast<int>(p * static_cast<float>(m) + (1.0f - p) * static_cast<float>(mPrev));
            // The grain comes from the nearer analysis mark; halfway between, the later one is
            // used.
            place(sm, (sm - mPrev < m - sm) ? mPrev : m);
            s.phase += ratio;
        }
        s.phase -= 1.0f;
    };

    // Analysis marks at the strongest peak within 0.95..1.05 periods of the previous mark.
    const int step = std::max(1, static_cast<int>(0.95f * period));
    // Keeping step at 1 or more and reach above it makes the marks advance even for period 0, so
    // the search below ends.
    const int reach = std::max(step + 1, static_cast<int>(1.05f * period));
    int m = 0, secondLast = 0;
    while (m + reach < end) {
        const int a = m + step;
        const int h = m + reach - a;
        int best = -1;
        // Only interior local maxima count here, by signed value. For period 110 the range is
        // 104..115 past the mark, so 105..114 are tested.
        for (int i = a + 1; i <= a + h - 1; ++i) {
            if (x(i) > x(i - 1) && x(i) > x(i + 1) && (best < 0 || x(i) > x(best))) {
                best = i;
            }
        }
        // Without a local maximum the largest sample of the range is taken, ends included. On ties
        // the earliest stays, so silence gives marks step samples apart.
        if (best < 0) {
            best = a;
            for (int i = a + 1; i < a + h; ++i) {
                if (x(i) > x(best)) {
                    best = i;
                }
            }
            if (x(a + h) > x(best)) {
                best = a + h;
            }
        }
        interval(m, best);
        secondLast = m;
        m = best;
    }
    // Long periods: close the frame with a mark on its last sample.
    const int hz80 = sampleRate / 80;
    // The equality is exact for periods that ProcessChannel limited to maxPeriod, the same 2 *
    // hz80. Other periods must exceed 1.6 * hz80, 960 samples at 48 kHz, and leave the last mark
    // short of 90% of the frame end.
    const bool wantFinal = s.phase <= 1.0f && (period == static_cast<float>(2 * hz80) ||
                                               (period > 1.6f * static_cast<float>(hz80) &&
                                                0.9f * static_cast<float>(end) > static_cast<float>(m)));
    if (wantFinal && m != end - 1) {
        interval(m, end - 1);
        secondLast = m;
        m = end - 1;
    }

    // If no mark was placed, nothing is output and sLast and cLast keep pointing at the old grain,
    // which a later frame then continues.
    if (synthCount > 0) {
        // Rising half of the last grain; its falling half is rebuilt next frame.
        const int d = sPrev - sPrev2;
        for (int j = 0; j < d && j < kAccCap; ++j) {
            const int pos = cPrev - d + j;
            if (base + pos >= 0) {
                s.accumulator[j] += x(pos) * (static_cast<float>(j) / static_cast<float>(d));
            }
        }
        emit(d);
        sLast = sPrev;
        cLast = cPrev;
    }

    // Carry what the next frame reads: from the earliest of the second-to-last analysis mark,
    // the last synthesis mark and its source mark.
    int start = std::min({secondLast, sLast, cLast});
    // The start can lie neither before the buffer nor further back than the carry can hold; x()
    // reads anything lost this way as 0.
    start = std::max({start, -base, end - kCarryCap});
    const int keep = end - start;
    std::memmove(s.carry, frameBuf + base + start, static_cast<size_t>(keep) * sizeof(float));
    s.carryCount = keep;
    // Stored relative to the frame end because position 0 moves to this frame's last analysis
    // mark, m, in the next frame.
    s.synthGap = end - sLast;
    s.markGap = end - cLast;
    s.markBase = end - m;
    return made;
}

void PitchCorrect::Deliver(PitchChannel& s, int made, int n, int16_t* out)
{
    auto enqueue = [&](const int16_t* src, int count) {
        // The oldest samples keep their place; when room runs out, the tail of the new ones is
        // dropped.
        const int room = kQueueCap - s.outQueueCount;
        const int take = std::min(count, room);
        std::memcpy(s.outQueue + s.outQueueCount, src,
                    static_cast<size_t>(std::max(take, 0)) * sizeof(int16_t));
        s.outQueueCount += std::max(take, 0);
        if (take < count) {
            AveLogLevel(kAveLogError, "[ERROR] Pitch Correct : output queue full, dropped:%d\n",
                        count - take);
        }
    };
    // Too little even with the new samples: they are queued, the call returns silence, and the
    // queued audio comes out later.
    if (s.outQueueCount + made < n) {
        enqueue(produced, made);
        std::memset(out, 0, static_cast<size_t>(n) * sizeof(int16_t));
        AveLogLevel(kAveLogInfo, "[INFO] Pitch Correct : Not enough output data! resLen:%d, outLen:%d\n",
                    s.outQueueCount, made);
    } else if (s.outQueueCount > n) {
        std::memcpy(out, s.outQueue, static_cast<size_t>(n) * sizeof(int16_t));
        std::memmove(s.outQueue, s.outQueue + n, static_cast<size_t>(s.outQueueCount - n) * sizeof(int16_t));
        s.outQueueCount -= n;
        enqueue(produced, made);
    } else {
        // Here the queue holds at most n samples, and together with produced at least n. The queue
        // goes first to keep the order, then the front of produced, and the remainder waits.
        const int fromQueue = s.outQueueCount;
        std::memcpy(out, s.outQueue, static_cast<size_t>(fromQueue) * sizeof(int16_t));
        std::memcpy(out + fromQueue, produced, static_cast<size_t>(n - fromQueue) * sizeof(int16_t));
        s.outQueueCount = 0;
        enqueue(produced + (n - fromQueue), made - (n - fromQueue));
    }
}

}  // namespace VAV
