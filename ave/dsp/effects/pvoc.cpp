// Phase vocoder; see the header for the contract.
#include "ave/dsp/effects/pvoc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ave/dsp/effects/pvoc_avx512.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/float4.h"
#include "ave/framework/pcm/fft.h"
#include "ave/framework/wide_lanes.h"

namespace VAV {

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kTwoPi = 6.28318530717959f;
constexpr float kHalfPi = 1.57079632679490f;
constexpr int kWindowFloats = 2 * CPvoc::kMaxFft + 256 + 4;
constexpr int kMaxZeroFrames = 1920;  // 10 ms at 192 kHz
constexpr float kMinTempo = 0.25f;
constexpr float kMaxTempo = 4.0f;

const int16_t kZeros[kMaxZeroFrames] = {};
const float kLaneIndex[4] = {0.0f, 1.0f, 2.0f, 3.0f};

// 16-byte aligned, zeroed floats; nullptr when the allocation fails (nothing here throws).
float* AllocFloats(size_t count, float** raw)
{
    *raw = static_cast<float*>(std::calloc(count * sizeof(float) + 16u, 1));
    if (*raw == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(*raw) + 15u) & ~static_cast<uintptr_t>(15u));
}

// x plus the multiple of 2 pi that brings it into (-pi, pi].
inline float Wrap(float x)
{
    if (x > kPi || x <= -kPi) {
        x -= kTwoPi * std::ceil((x - kPi) / kTwoPi);
        if (x <= -kPi) {
            x += kTwoPi;
        } else if (x > kPi) {
            x -= kTwoPi;
        }
    }
    return x;
}

// Phase of a stored (conjugated) bin, i.e. an approximation of atan2(-im, re). Both octant
// forms share one rational term t of the smaller square over the larger; they differ only in
// the sign of t and the base, so the choice is a select rather than a branch that the spectrum's
// random phases would keep mispredicting. (-re * im is exactly -(re * im), so -t is the term
// of the other form to the bit.)
inline float FastPhase(float re, float im)
{
    const float re2 = re * re;
    const float im2 = im * im;
    if (re2 + im2 < 1e-18f) {
        return 0.0f;
    }
    const bool steep = re2 < im2;
    const float small = steep ? re2 : im2;
    const float large = steep ? im2 : re2;
    const float t = re * im * (0.43157974f * small + large) /
                    ((0.08595542f * small + large) * (0.678484f * small + large));
    const float steepPhase = (im > 0.0f ? -kHalfPi : kHalfPi) + t;
    const float o = -re * im;
    const float flatPhase = ((im <= 0.0f ? kHalfPi : -kHalfPi) + -t) - (o < 0.0f ? -kHalfPi : kHalfPi);
    return steep ? steepPhase : flatPhase;
}

// Sine and cosine of t in (-pi, pi] by a corrected parabola.
inline void FastSinCos(float t, float* s, float* c)
{
    const float at = std::fabs(t);
    float v = 1.2732395f * t - 0.40528473f * t * at;
    v = v + 0.225f * (v * std::fabs(v) - v);
    v = std::min(1.0f, std::max(-1.0f, v));
    *s = v;
    const float cv = std::sqrt(std::max(0.0f, 1.0f - v * v));
    *c = at > kHalfPi ? -cv : cv;
}

// Multiplies a stored bin by e^(-i t) (the ordinary bin by e^(+i t)).
inline void Rotate(float* bin, float s, float c)
{
    const float re = bin[0];
    const float im = bin[1];
    bin[0] = re * c + im * s;
    bin[1] = im * c - re * s;
}

// The sums over frames run lane by lane on the four-lane type and add the lanes at the end.
inline float Sum4(f4::Vec v)
{
    float l[4];
    f4::StoreU(l, v);
    return (l[0] + l[1]) + (l[2] + l[3]);
}

// The per-bin phase arithmetic four bins at a time on the project's four lanes. Each lane runs
// the scalar functions' operations in their order, so a lane gives their result to the bit.
namespace lanes {

using f4::Abs;
using f4::Add;
using f4::Ceil;
using f4::Div;
using f4::Gt;
using f4::Le;
using f4::Lt;
using f4::Mask;
using f4::Mul;
using f4::Neg;
using f4::Or;
using f4::Select;
using f4::Set;
using f4::Sqrt;
using f4::Sub;
using f4::Vec;

// Wrap on four lanes.
inline Vec Wrap(Vec x)
{
    const Vec pi = Set(kPi);
    const Vec twoPi = Set(kTwoPi);
    const Mask out = Or(Gt(x, pi), Le(x, Neg(pi)));
    Vec y = Sub(x, Mul(twoPi, Ceil(Div(Sub(x, pi), twoPi))));
    y = Select(Le(y, Neg(pi)), Add(y, twoPi), Select(Gt(y, pi), Sub(y, twoPi), y));
    return Select(out, y, x);
}

// FastPhase on four lanes.
inline Vec FastPhase(Vec re, Vec im)
{
    const Vec zero = f4::Zero();
    const Vec halfPi = Set(kHalfPi);
    const Vec re2 = Mul(re, re);
    const Vec im2 = Mul(im, im);
    const Mask silent = Lt(Add(re2, im2), Set(1e-18f));
    const Mask steep = Lt(re2, im2);
    const Vec small = Select(steep, re2, im2);
    const Vec large = Select(steep, im2, re2);
    const Vec t = Div(Mul(Mul(re, im), Add(Mul(Set(0.43157974f), small), large)),
                      Mul(Add(Mul(Set(0.08595542f), small), large), Add(Mul(Set(0.678484f), small), large)));
    const Vec steepPhase = Add(Select(Gt(im, zero), Neg(halfPi), halfPi), t);
    const Vec o = Mul(Neg(re), im);
    const Vec flatPhase =
        Sub(Add(Select(Le(im, zero), halfPi, Neg(halfPi)), Neg(t)), Select(Lt(o, zero), Neg(halfPi), halfPi));
    return Select(silent, zero, Select(steep, steepPhase, flatPhase));
}

// FastSinCos on four lanes.
inline void FastSinCos(Vec t, Vec* s, Vec* c)
{
    const Vec at = Abs(t);
    Vec v = Sub(Mul(Set(1.2732395f), t), Mul(Mul(Set(0.40528473f), t), at));
    v = Add(v, Mul(Set(0.225f), Sub(Mul(v, Abs(v)), v)));
    const Vec one = Set(1.0f);
    v = f4::Clamp(v, Set(-1.0f), one);
    *s = v;
    Vec r = Sub(one, Mul(v, v));
    r = Select(Lt(f4::Zero(), r), r, f4::Zero());  // std::max(0, r)
    const Vec cv = Sqrt(r);
    *c = Select(Gt(at, Set(kHalfPi)), Neg(cv), cv);
}

// Rotate on four bins.
inline void Rotate(Vec* re, Vec* im, Vec s, Vec c)
{
    const Vec r = *re;
    const Vec i = *im;
    *re = Add(Mul(r, c), Mul(i, s));
    *im = Sub(Mul(i, c), Mul(r, s));
}

}  // namespace lanes

// map[from..to) = v, four entries a store: runs of one peak are a few bins long. Up to three entries
// past `to` are written too, for the next run to overwrite (the map has room past its last bin).
inline void FillRun(int16_t* map, int from, int to, int16_t v)
{
    const uint64_t four = static_cast<uint64_t>(static_cast<uint16_t>(v)) * 0x0001000100010001ull;
    for (int i = from; i < to; i += 4) {
        std::memcpy(map + i, &four, sizeof(four));
    }
}

void Hann(float* w, int n)
{
    for (int i = 0; i < n; ++i) {
        w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    }
}

}  // namespace

CPvoc::CPvoc() : FIFOProcessor(nullptr)
{
    setOutPipe(&outputBuffer);
    if (FFT_Create(&fftMain) != 0) {
        fftMain = nullptr;
    }
    if (FFT_Create(&fftOnset) != 0) {
        fftOnset = nullptr;
    }
    window = AllocFloats(kWindowFloats, &windowRaw);
    if (window != nullptr) {
        window2 = window + kMaxFft;
        onsetWindow = window2 + kMaxFft;
    }
    buffersAllocated = allocateWork();
    clear();
}

CPvoc::~CPvoc()
{
    FFT_Free(&fftMain);
    FFT_Free(&fftOnset);
    std::free(windowRaw);
    freeWork();
}

int CPvoc::requiredFrames() const
{
    return fftN + static_cast<int>(std::ceil(2.0f * step5)) + 2 * hop;
}

void CPvoc::setTempo(float t)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    pendingTempo = t;
    if (std::fabs(tempo - t) > 1e-6f) {
        changed = true;
        AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger -- pvoc setTempo:%f!\n", static_cast<double>(t));
    }
}

void CPvoc::SetSampleRateAndChannels(int sr, int ch)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (sr != pendingSampleRate || ch != pendingChannels) {
        pendingSampleRate = sr;
        pendingChannels = ch;
        changed = true;
        AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger -- pvoc set SR:%d, channel:%d!\n", sr, ch);
    }
}

void CPvoc::SetInit(int on)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    init = (on & 0xff) != 0;
    if (init) {
        changed = true;
    }
    AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger -- pvoc set Init:%d!\n", on & 0xff);
}

void CPvoc::resetChannels()
{
    for (auto& ch : chan) {
        std::memset(ch.acc, 0, sizeof(ch.acc));
        std::memset(ch.winPower, 0, sizeof(ch.winPower));
        std::memset(ch.prevPhase, 0, sizeof(ch.prevPhase));
        std::memset(ch.synthPhase, 0, sizeof(ch.synthPhase));
        std::memset(ch.spectrum, 0, sizeof(ch.spectrum));
        std::memset(ch.rotation, 0, sizeof(ch.rotation));
        std::memset(ch.phase, 0, sizeof(ch.phase));
        std::memset(ch.power, 0, sizeof(ch.power));
        std::memset(ch.peakMap, 0, sizeof(ch.peakMap));
        std::memset(ch.prevPeakMap, 0, sizeof(ch.prevPeakMap));
        ch.peaksFound = false;
        ch.transientHold = false;
        ch.squaresStep = -2;
        std::memset(&ch.onset, 0, sizeof(ch.onset));
    }
}

void CPvoc::clear()
{
    inputBuffer.clear();
    outputBuffer.clear();
    firstFrame = true;
    primePending = true;
    resetChannels();
    synchronised = false;
    steps = 0;
    consumed = 0;
    markRemainder = 0.0f;
    hopFraction = 0.0f;
    skip = hop;
    expectedSkip[0] = expectedSkip[1] = 0;
}

void CPvoc::freeWork()
{
    std::free(workRaw);
    workRaw = nullptr;
    spanBuf = aligned = alignedPhase = predicted = nullptr;
}

bool CPvoc::allocateWork()
{
    const size_t spanFloats = static_cast<size_t>(span) * channels;
    const size_t n4 = static_cast<size_t>(fftN) + 4;
    const size_t total = spanFloats + 3 * n4 + 8;
    float* base = AllocFloats(total, &workRaw);
    if (base == nullptr) {
        return false;
    }
    spanBuf = base;
    aligned = spanBuf + ((spanFloats + 3) & ~static_cast<size_t>(3));
    alignedPhase = aligned + n4;
    predicted = alignedPhase + n4;
    return true;
}

int CPvoc::Init(int sr, int ch, float newTempo)
{
    ready = false;
    if ((ch != 1 && ch != 2) || sr < 8000 || sr > 192000) {
        AveLogLevel(kAveLogError, "[ERROR] VoiceChanger -- pvoc Init refused SR:%d, ch:%d\n", sr, ch);
        return -1;
    }
    if (ch != channels || sr != sampleRate) {
        buffersAllocated = false;
    }
    clear();
    if (ch != channels) {
        channels = ch;
        inputBuffer.setChannels(ch);
        outputBuffer.setChannels(ch);
        clear();
    }
    if (fftMain == nullptr || fftOnset == nullptr || window == nullptr) {
        return -1;
    }
    tempo = newTempo;
    if (sr != sampleRate) {
        const int k = sr == 8000 ? 2 : (sr == 16000 ? 1 : 0);
        fftN = CPvoc::kMaxFft >> k;
        hop = fftN / 4;
        if (FFT_Init(fftMain, fftN, 1) != 0) {
            sampleRate = 0;  // derive everything again on the next try
            return -1;
        }
        sampleRate = sr;
        Hann(window, fftN);
        for (int i = 0; i < fftN; ++i) {
            window2[i] = window[i] * window[i];
        }
        lowBins = static_cast<int>(600.0f / static_cast<float>(sr) * static_cast<float>(fftN) + 0.5f);
        span = fftN + 2 * hop;
        quarter = span / 4;
        onsetHistory = sr == 32000 ? 256 : (sr == 16000 ? 128 : 64);
        onsetFirstBin = sr == 32000 ? 9 : (sr == 16000 ? 5 : 3);
        // The detector transforms its whole history: at 8, 16 and 32 kHz that is the 256 >> k
        // points of the analysis scale; at other rates the 64-sample history sets the size.
        onsetN = onsetHistory;
        FFT_Init(fftOnset, onsetN, 1);
        Hann(onsetWindow, onsetN);
        step5 = static_cast<float>(sr) * 0.005f;
        onsetBlock = static_cast<int>(std::ceil(sr * 0.001 * 5));
    }
    analysisHop = static_cast<float>(hop) * tempo;
    decim = sr == 16000 ? 2 : ((sr == 32000 || sr == 44100 || sr == 48000) ? 4 : 1);
    clear();
    ready = true;
    AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger: pvoc Init with SR:%d, ch:%d, m_pitchShift:%f \n",
                sampleRate, channels, static_cast<double>(tempo));
    return 0;
}

void CPvoc::detectTransients(const int16_t* pcm, int n, int ch)
{
    if (pcm == nullptr || ch < 0 || ch >= kMaxChannels || n <= 0 || onsetBlock <= 0 || sampleRate == 0) {
        return;
    }
    Onset& o = chan[ch].onset;
    const int len = onsetHistory;
    const int block = onsetBlock;
    const int blocks = n / block;
    float frame[256];
    float bins[256];
    for (int k = 0; k < blocks; ++k) {
        const int16_t* b = pcm + static_cast<size_t>(k) * block;
        if (block >= len) {
            std::memcpy(o.history, b + (block - len), sizeof(int16_t) * len);
        } else {
            std::memmove(o.history, o.history + block, sizeof(int16_t) * (len - block));
            std::memcpy(o.history + (len - block), b, sizeof(int16_t) * block);
        }
        for (int i = 0; i < len; ++i) {
            frame[i] = static_cast<float>(o.history[i]) * onsetWindow[i];
        }
        float e = 0.0f;
        if (FFT_Forward(frame, bins, onsetN, fftOnset) == 0) {
            e = bins[1] * bins[1];
            for (int bin = onsetFirstBin; bin < len / 2; ++bin) {
                e += bins[2 * bin] * bins[2 * bin] + bins[2 * bin + 1] * bins[2 * bin + 1];
            }
        }
        o.slow = 0.9f * o.slow + 0.1f * e;
        o.fast = 0.5f * o.fast + 0.5f * std::max(e, o.slow);
        std::memmove(o.lastFast, o.lastFast + 1, sizeof(float) * 4);
        o.lastFast[4] = o.fast;
        const float ref = std::max(
            1.0f, std::max(std::min(o.lastFast[0], o.lastFast[1]), std::min(o.lastFast[3], o.lastFast[4])));
        const bool peak = o.lastFast[2] > 1.69f * ref;
        const bool mark = peak && o.hold >= 10;
        o.hold = mark ? 0 : std::min(o.hold + 1, 20);
        ++o.blocks;
        if (o.count == kMaxMarks) {
            // Full: the oldest mark goes, and the next discard from the front counts it.
            std::memmove(o.marks, o.marks + 1, kMaxMarks - 1);
            --o.count;
            ++o.droppedAhead;
        }
        o.marks[o.count++] = mark ? 1 : 0;
    }
}

void CPvoc::dropMarks(int frames)
{
    if (step5 <= 0.0f) {
        return;
    }
    const float total = static_cast<float>(frames) + markRemainder;
    const int k = static_cast<int>(total / step5);
    markRemainder = total - static_cast<float>(k) * step5;
    for (int c = 0; c < channels; ++c) {
        Onset& o = chan[c].onset;
        int left = k;
        const int ahead = std::min(left, o.droppedAhead);
        o.droppedAhead -= ahead;
        left -= ahead;
        const int gone = std::min(left, o.count);
        if (gone > 0) {
            std::memmove(o.marks, o.marks + gone, static_cast<size_t>(o.count - gone));
            o.count -= gone;
        }
    }
}

bool CPvoc::hasMark(int c, int firstBlock, int lastBlock) const
{
    const Onset& o = chan[c].onset;
    for (int b = firstBlock; b <= lastBlock; ++b) {
        const int i = b - o.droppedAhead;
        if (i < 0) {
            continue;
        }
        if (i >= o.count) {
            break;
        }
        if (o.marks[i] != 0) {
            return true;
        }
    }
    return false;
}

void CPvoc::putSamples(const float* samples, uint32_t n)
{
    if (changed) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (std::fabs(tempo - pendingTempo) > 1e-6f) {
            // Tempos outside a quarter to four would outrun the input span or stall the output.
            float t = pendingTempo;
            t = !(t >= kMinTempo) ? (t > 0.0f ? kMinTempo : 1.0f) : std::min(t, kMaxTempo);
            tempo = t;
            analysisHop = static_cast<float>(hop) * tempo;
        }
        if (init || pendingChannels != channels || pendingSampleRate != sampleRate) {
            if (Init(pendingSampleRate, pendingChannels, tempo) == 0) {
                const int zeros = std::min(kMaxZeroFrames, static_cast<int>(sampleRate * 0.01));
                for (int c = 0; c < channels; ++c) {
                    detectTransients(kZeros, zeros, c);
                }
            }
            init = false;
        }
        AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger: Pvoc set ch:%d, RS:%d, tempo:%f\n", pendingChannels,
                    pendingSampleRate, static_cast<double>(tempo));
        changed = false;
    }
    if (!ready) {
        outputBuffer.putSamples(samples, n);
        return;
    }
    if (primePending) {
        const uint32_t prime = static_cast<uint32_t>(fftN / 2 + hop);
        std::memset(inputBuffer.ptrEnd(prime), 0, sizeof(float) * prime * channels);
        inputBuffer.putSamples(prime);
        primePending = false;
    }
    // The stream carries 16-bit samples as floats. Anything else is held to that range and a
    // non-finite value counts as silence: one bad sample must not reach the spectra, whose
    // phases would carry it into every later frame.
    float* dst = inputBuffer.ptrEnd(n);
    const size_t values = static_cast<size_t>(n) * static_cast<size_t>(channels);
    size_t i = 0;
    {
        // Four at a time: below infinity in magnitude is finite (a NaN compares false), and the
        // clamp picks as std::max and std::min do.
        const f4::Vec lo = f4::Set(-32768.0f);
        const f4::Vec hi = f4::Set(32767.0f);
        const f4::Vec inf = f4::Set(HUGE_VALF);
        for (; i + 4 <= values; i += 4) {
            const f4::Vec v = f4::LoadU(samples + i);
            f4::StoreU(dst + i, f4::Select(f4::Lt(f4::Abs(v), inf), f4::Clamp(v, lo, hi), f4::Zero()));
        }
    }
    for (; i < values; ++i) {
        const float v = samples[i];
        dst[i] = std::isfinite(v) ? std::min(32767.0f, std::max(-32768.0f, v)) : 0.0f;
    }
    inputBuffer.putSamples(n);
    processFrames();
}

void CPvoc::packInto(const float* spectrum, float* packed) const
{
    std::memcpy(packed, spectrum, sizeof(float) * fftN);
    packed[1] = spectrum[fftN];
}

bool CPvoc::findPeaks(int c)
{
    Channel& ch = chan[c];
    const int half = fftN / 2;
    float* p = ch.power;
    int b = 0;
    for (; b + 3 <= half; b += 4) {
        f4::Vec re;
        f4::Vec im;
        f4::LoadPairs(ch.spectrum + 2 * b, &re, &im);
        f4::StoreU(p + b, f4::Add(f4::Mul(re, re), f4::Mul(im, im)));
    }
    for (; b <= half; ++b) {
        p[b] = ch.spectrum[2 * b] * ch.spectrum[2 * b] + ch.spectrum[2 * b + 1] * ch.spectrum[2 * b + 1];
    }
    // Candidates are local maxima; strong peaks also beat the bins two away.
    int16_t candidates[CPvoc::kMaxFft / 4 + 2];
    int16_t strong[CPvoc::kMaxFft / 4 + 2];
    int nc = 0;
    int ns = 0;
    // Four bins at once, appended without branches: whether a bin is a maximum is as good as random.
    // (A bin's slot is written either way and kept only if it counts; at most every other bin is a
    // maximum, so the slot is always within the list.)
    int g = 2;
    for (; g + 3 <= half - 2; g += 4) {
        const f4::Vec v = f4::LoadU(p + g);
        const f4::Mask local = f4::And(f4::Gt(v, f4::LoadU(p + g - 1)), f4::Gt(v, f4::LoadU(p + g + 1)));
        const int bits = f4::Bits(local);
        const int strongBits = f4::Bits(
            f4::And(local, f4::And(f4::Gt(v, f4::LoadU(p + g - 2)), f4::Gt(v, f4::LoadU(p + g + 2)))));
        for (int k = 0; k < 4; ++k) {
            candidates[nc] = static_cast<int16_t>(g + k);
            nc += (bits >> k) & 1;
            strong[ns] = static_cast<int16_t>(g + k);
            ns += (strongBits >> k) & 1;
        }
    }
    for (; g <= half - 2; ++g) {
        if (p[g] > p[g - 1] && p[g] > p[g + 1]) {
            candidates[nc++] = static_cast<int16_t>(g);
            if (p[g] > p[g - 2] && p[g] > p[g + 2]) {
                strong[ns++] = static_cast<int16_t>(g);
            }
        }
    }
    int16_t peaks[CPvoc::kMaxFft / 4 + 2] = {};
    int np = 0;
    if (ns == 0) {
        if (nc == 0) {
            return false;
        }
        std::memcpy(peaks, candidates, sizeof(int16_t) * nc);
        np = nc;
    } else {
        // Strong peaks, plus candidates between them that are within 0.4 of the smaller strong
        // neighbour, up to the first strong peak above bin 102; strong peaks beyond that stay.
        int ci = 0;
        int si = 0;
        for (; si < ns; ++si) {
            const int s = strong[si];
            const float ref = si == 0 ? p[s] : std::min(p[s], p[strong[si - 1]]);
            for (; ci < nc && candidates[ci] < s; ++ci) {
                peaks[np] = candidates[ci];
                np += p[candidates[ci]] > 0.4f * ref ? 1 : 0;
            }
            if (ci < nc && candidates[ci] == s) {
                ++ci;
            }
            peaks[np++] = static_cast<int16_t>(s);
            if (s > 102) {
                ++si;
                break;
            }
        }
        for (; si < ns; ++si) {
            peaks[np++] = strong[si];
        }
    }
    if (np == 0) {
        return false;
    }
    // Every bin belongs to a peak: up to the midpoint between neighbouring peaks.
    int16_t* map = ch.peakMap;
    FillRun(map, 0, peaks[0] + 1, peaks[0]);
    b = peaks[0] + 1;
    for (int i = 1; i < np; ++i) {
        const int a = peaks[i - 1];
        const int z = peaks[i];
        const int mid = (a + z + 1) / 2;
        FillRun(map, b, mid, static_cast<int16_t>(a));
        b = std::max(b, mid);
        FillRun(map, b, z + 1, static_cast<int16_t>(z));
        b = std::max(b, z + 1);
    }
    FillRun(map, b, half + 1, peaks[np - 1]);
    return true;
}

void CPvoc::analyseAndAdvance(int c, const float* frame)
{
    Channel& ch = chan[c];
    const int n = fftN;
    const int half = n / 2;
    for (int i = 0; i < n; i += 4) {
        f4::StoreU(ch.spectrum + i, f4::Mul(f4::LoadU(frame + i), f4::LoadU(window + i)));
    }
    FFT_Forward(ch.spectrum, ch.spectrum, n, fftMain);
    ch.spectrum[n] = ch.spectrum[1];
    ch.spectrum[1] = 0.0f;
    ch.spectrum[n + 1] = 0.0f;
    ch.peaksFound = findPeaks(c);
    if (firstFrame) {
        for (int b = 0; b <= half; ++b) {
            const float ph = std::atan2(-ch.spectrum[2 * b + 1], ch.spectrum[2 * b]);
            ch.phase[b] = ch.prevPhase[b] = ch.synthPhase[b] = ph;
        }
        return;
    }
    const int ha = std::max(1, skip);
    const float hScale = static_cast<float>(hop) / static_cast<float>(ha);
    const float* expectedPhase = expectedFor(ha);
    int b = 0;
#if defined(QEP_WIDE_LANES)
    if (wide::Available()) {
        b = wide::AdvanceBinsLanes(ch.spectrum, expectedPhase, ch.synthPhase, hScale, half + 1, ch.prevPhase,
                                   ch.phase, ch.rotation);
    }
#endif
    {
        // Four bins at a time; b % 4 is then the lane.
        const f4::Vec hScaleV = f4::Set(hScale);
        const f4::Vec laneAdvance = f4::Mul(f4::Set(kHalfPi), f4::LoadU(kLaneIndex));
        for (; b + 3 <= half; b += 4) {
            f4::Vec re;
            f4::Vec im;
            f4::LoadPairs(ch.spectrum + 2 * b, &re, &im);
            const f4::Vec phi = lanes::FastPhase(re, im);
            const f4::Vec delta =
                lanes::Wrap(f4::Sub(f4::Sub(phi, f4::LoadU(ch.prevPhase + b)), f4::LoadU(expectedPhase + b)));
            const f4::Vec advance = f4::Add(laneAdvance, f4::Mul(delta, hScaleV));
            f4::StoreU(ch.rotation + b,
                       lanes::Wrap(f4::Sub(f4::Add(f4::LoadU(ch.synthPhase + b), advance), phi)));
            f4::StoreU(ch.phase + b, phi);
            f4::StoreU(ch.prevPhase + b, phi);
        }
    }
    for (; b <= half; ++b) {
        const float phi = FastPhase(ch.spectrum[2 * b], ch.spectrum[2 * b + 1]);
        const float delta = Wrap(phi - ch.prevPhase[b] - expectedPhase[b]);
        const float advance = kHalfPi * static_cast<float>(b % 4) + delta * hScale;
        ch.rotation[b] = Wrap(ch.synthPhase[b] + advance - phi);
        ch.phase[b] = phi;
        ch.prevPhase[b] = phi;
    }
}

const float* CPvoc::expectedFor(int ha)
{
    for (int k = 0; k < 2; ++k) {
        if (expectedSkip[k] == ha) {
            return expected[k];
        }
    }
    // A fractional analysis hop alternates between two skips: the older table makes way.
    const int slot = expectedSlot;
    expectedSlot ^= 1;
    expectedSkip[slot] = ha;
    float* e = expected[slot];
    const int n = fftN;
    // omega_b * Ha reduced exactly before it reaches float: b * Ha mod n, stepped from bin to bin.
    const int step = ha % n;
    int cycles = 0;
    for (int b = 0; b <= n / 2; ++b) {
        e[b] = kTwoPi * static_cast<float>(cycles) / static_cast<float>(n);
        cycles += step;
        if (cycles >= n) {
            cycles -= n;
        }
    }
    return e;
}

int CPvoc::searchLag(int c, const float* x, const float* y, float* score)
{
    const int n = fftN;
    const int stride = 4 * decim;
    // w * y once; the decimated sums take 4 consecutive samples (one vector) out of every 4 * d.
    float* wy = aligned;  // scratch until the aligned spectrum is built
    f4::Vec yy = f4::Zero();
    for (int i = 0; i < n; i += stride) {
        const f4::Vec yv = f4::LoadU(y + i);
        f4::StoreU(wy + i, f4::Mul(f4::LoadU(window + i), yv));
        yy = f4::Add(yy, f4::Mul(yv, yv));
    }
    const float yySum = Sum4(yy);
    const float ny = yySum < 1e-9f ? 1.0f : std::sqrt(yySum);
    int bestLag = 0;
    float best = 0.0f;
    bool have = false;
    auto consider = [&](int lag, f4::Vec xy, f4::Vec xx) {
        const float xySum = Sum4(xy);
        const float xxSum = Sum4(xx);
        const float nx = xxSum < 1e-9f ? 1.0f : std::sqrt(xxSum);
        const float cval = xySum / (nx * ny);
        if (!have || std::fabs(cval) > std::fabs(best)) {
            best = cval;
            bestLag = lag;
            have = true;
        }
    };
    int lag = 0;
#if defined(QEP_WIDE_LANES)
    // Sixteen lags a call where the processor has the lanes; d divides 4, which the kernel's loads
    // rely on. The lags left over take the four-lane loops below.
    if (wide::Available() && 4 % decim == 0) {
        // The squares of sixteen lags all searched at the last step, `skip` further on, are taken
        // again; each block's own are kept for the next step (blocks go up in lag, so a block's
        // squares are read before any block writes over them).
        Channel& ch = chan[c];
        const bool kept = ch.squaresStep == steps - 1 && skip % decim == 0;
        const int blocksEnd = 2 * hop / (16 * decim) * (16 * decim);
        float xy[64];
        float xx[64];
        for (; lag + 15 * decim < 2 * hop; lag += 16 * decim) {
            float* own = ch.squares + 4 * (lag / decim);
            if (kept && lag + 15 * decim + skip < blocksEnd) {
                wide::LagSumsLanes(x + lag, window, wy, n, decim, xy, nullptr);
                std::memcpy(xx, ch.squares + 4 * ((lag + skip) / decim), sizeof(xx));
            } else {
                wide::LagSumsLanes(x + lag, window, wy, n, decim, xy, xx);
            }
            std::memcpy(own, xx, sizeof(xx));
            for (int k = 0; k < 16; ++k) {
                consider(lag + k * decim, f4::LoadU(xy + 4 * k), f4::LoadU(xx + 4 * k));
            }
        }
        ch.squaresStep = steps;
    }
#else
    static_cast<void>(c);  // only the wide path keeps squares
#endif
    // Four lags side by side (eight independent sums instead of two long chains), each summed
    // as alone; the lags are then weighed in order.
    for (; lag + 3 * decim < 2 * hop; lag += 4 * decim) {
        const float* x0 = x + lag;
        const float* x1 = x0 + decim;
        const float* x2 = x1 + decim;
        const float* x3 = x2 + decim;
        f4::Vec xy0 = f4::Zero();
        f4::Vec xy1 = f4::Zero();
        f4::Vec xy2 = f4::Zero();
        f4::Vec xy3 = f4::Zero();
        f4::Vec xx0 = f4::Zero();
        f4::Vec xx1 = f4::Zero();
        f4::Vec xx2 = f4::Zero();
        f4::Vec xx3 = f4::Zero();
        for (int i = 0; i < n; i += stride) {
            const f4::Vec w = f4::LoadU(window + i);
            const f4::Vec wyv = f4::LoadU(wy + i);
            const f4::Vec xv0 = f4::LoadU(x0 + i);
            const f4::Vec xv1 = f4::LoadU(x1 + i);
            const f4::Vec xv2 = f4::LoadU(x2 + i);
            const f4::Vec xv3 = f4::LoadU(x3 + i);
            const f4::Vec a0 = f4::Mul(w, xv0);
            const f4::Vec a1 = f4::Mul(w, xv1);
            const f4::Vec a2 = f4::Mul(w, xv2);
            const f4::Vec a3 = f4::Mul(w, xv3);
            xy0 = f4::Add(xy0, f4::Mul(xv0, wyv));
            xy1 = f4::Add(xy1, f4::Mul(xv1, wyv));
            xy2 = f4::Add(xy2, f4::Mul(xv2, wyv));
            xy3 = f4::Add(xy3, f4::Mul(xv3, wyv));
            xx0 = f4::Add(xx0, f4::Mul(a0, a0));
            xx1 = f4::Add(xx1, f4::Mul(a1, a1));
            xx2 = f4::Add(xx2, f4::Mul(a2, a2));
            xx3 = f4::Add(xx3, f4::Mul(a3, a3));
        }
        consider(lag, xy0, xx0);
        consider(lag + decim, xy1, xx1);
        consider(lag + 2 * decim, xy2, xx2);
        consider(lag + 3 * decim, xy3, xx3);
    }
    for (; lag < 2 * hop; lag += decim) {
        const float* xl = x + lag;
        f4::Vec xy = f4::Zero();
        f4::Vec xx = f4::Zero();
        for (int i = 0; i < n; i += stride) {
            const f4::Vec xv = f4::LoadU(xl + i);
            const f4::Vec a = f4::Mul(f4::LoadU(window + i), xv);
            xy = f4::Add(xy, f4::Mul(xv, f4::LoadU(wy + i)));
            xx = f4::Add(xx, f4::Mul(a, a));
        }
        consider(lag, xy, xx);
    }
    *score = best;
    return bestLag;
}

void CPvoc::processFrames()
{
    if (!buffersAllocated) {
        freeWork();
        if (!allocateWork()) {
            AveLogLevel(kAveLogError, "[ERROR] VoiceChanger -- Pvoc Memory alloc Failure!\n");
            return;
        }
        AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger -- Pvoc Memory alloc Success!\n");
        buffersAllocated = true;
    }
    const uint32_t need = static_cast<uint32_t>(requiredFrames());
    while (inputBuffer.numSamples() >= need) {
        // 1. Planar span; the analysis frame of each channel starts at frame H.
        const bool nearMono = readSpan();
        // 2. Analysis and phase propagation.
        for (int c = 0; c < channels; ++c) {
            analyseAndAdvance(c, spanBuf + static_cast<size_t>(c) * span + hop);
        }
        if (!firstFrame) lockPhases(nearMono);
        for (int c = 0; c < channels; ++c) {
            std::memcpy(chan[c].prevPeakMap, chan[c].peakMap, sizeof(int16_t) * (fftN / 2 + 1));
        }
        firstFrame = false;
        // 3. Synchronisation with the best matching input segment.
        bool transient[kMaxChannels] = {false, false};
        if (synchronised) {
            for (int c = 0; c < channels; ++c) synchroniseChannel(c, transient);
        }
        // 4. Overlap-add; 5, 6. output H frames and shift the accumulators; 7. advance the input.
        overlapAdd(transient);
        emitHop();
        advanceInput();
        ++steps;
    }
}

bool CPvoc::readSpan()
{
    const int n = fftN;
    const float* in = inputBuffer.ptrBegin();
    if (channels != 2) {
        std::memcpy(spanBuf, in, sizeof(float) * span);
        return false;
    }
    float* l = spanBuf;
    float* r = spanBuf + span;
    for (int i = 0; i < span; ++i) {
        l[i] = in[2 * i];
        r[i] = in[2 * i + 1];
    }
    float sp[4] = {0, 0, 0, 0};
    float sm[4] = {0, 0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const float a = l[hop + i];
        const float b = r[hop + i];
        sp[i & 3] += std::fabs(a + b);
        sm[i & 3] += std::fabs(a - b);
    }
    const float sumP = (sp[0] + sp[1]) + (sp[2] + sp[3]);
    const float sumM = (sm[0] + sm[1]) + (sm[2] + sm[3]);
    return sumP > 409600.0f && sumP > 200.0f * sumM;
}

void CPvoc::lockPhases(bool nearMono)
{
    const int half = fftN / 2;
    if (channels == 2) {
        // Phase coherence between the channels where both track the same peak.
        Channel& c0 = chan[0];
        Channel& c1 = chan[1];
        const int limit = nearMono ? half : std::min(lowBins, half);
        for (int b = 0; b < limit; ++b) {
            const int p0 = c0.peakMap[b];
            const int p1 = c1.peakMap[b];
            if (c0.prevPeakMap[p0] == c1.prevPeakMap[p1]) {
                const float r = c0.power[p0] >= c1.power[p1] ? c0.rotation[b] : c1.rotation[b];
                c0.rotation[b] = r;
                c1.rotation[b] = r;
            }
        }
    }
    // Identity phase locking: every bin turns with its peak. DC and Nyquist stay real.
    for (int c = 0; c < channels; ++c) {
        Channel& ch = chan[c];
        if (!ch.peaksFound) {
            std::memcpy(ch.synthPhase, ch.phase, sizeof(float) * (half + 1));
            continue;
        }
        // Each bin's angle is its peak's; sine and cosine then come per bin, four at a time.
        float* theta = alignedPhase;  // free until the synchronisation
        for (int b = 0; b <= half; ++b) {
            theta[b] = ch.rotation[ch.peakMap[b]];
        }
        const float dcRe = ch.spectrum[0];
        const float dcIm = ch.spectrum[1];
        int b = 0;
#if defined(QEP_WIDE_LANES)
        if (wide::Available()) {
            b = wide::TurnBinsLanes(theta, ch.phase, half, ch.spectrum, ch.synthPhase);
        }
#endif
        for (; b + 3 < half; b += 4) {
            const f4::Vec t = f4::LoadU(theta + b);
            f4::Vec s;
            f4::Vec co;
            lanes::FastSinCos(t, &s, &co);
            f4::Vec re;
            f4::Vec im;
            f4::LoadPairs(ch.spectrum + 2 * b, &re, &im);
            lanes::Rotate(&re, &im, s, co);
            f4::StorePairs(ch.spectrum + 2 * b, re, im);
            f4::StoreU(ch.synthPhase + b, f4::Add(f4::LoadU(ch.phase + b), t));
        }
        ch.spectrum[0] = dcRe;
        ch.spectrum[1] = dcIm;
        ch.synthPhase[0] = ch.phase[0];
        for (; b < half; ++b) {
            float s;
            float co;
            FastSinCos(theta[b], &s, &co);
            Rotate(ch.spectrum + 2 * b, s, co);
            ch.synthPhase[b] = ch.phase[b] + theta[b];
        }
        ch.synthPhase[half] = ch.phase[half];
    }
}

void CPvoc::synchroniseChannel(int c, bool* transient)
{
    const int n = fftN;
    const int half = n / 2;
    Channel& ch = chan[c];
    const float* x = spanBuf + static_cast<size_t>(c) * span;
    // Packed straight into the output: the transform runs in place.
    packInto(ch.spectrum, predicted);
    FFT_Inverse(predicted, predicted, n, fftMain);
    float score = 0.0f;
    const int lag = searchLag(c, x, predicted, &score);
    const int firstBlock = static_cast<int>((static_cast<float>(lag) + markRemainder) / step5);
    const int lastBlock = static_cast<int>((static_cast<float>(lag + n) + markRemainder) / step5);
    transient[c] = hasMark(c, firstBlock, lastBlock);
    float e[4];
    for (int q = 0; q < 4; ++q) {
        // Lane i & 3 sums every fourth square (quarter is a multiple of 4).
        f4::Vec a = f4::Zero();
        const float* blk = x + q * quarter;
        for (int i = 0; i < quarter; i += 4) {
            const f4::Vec v = f4::LoadU(blk + i);
            a = f4::Add(a, f4::Mul(v, v));
        }
        e[q] = Sum4(a);
    }
    const float eMax = std::max(std::max(e[0], e[1]), std::max(e[2], e[3]));
    const float eMin = std::min(std::min(e[0], e[1]), std::min(e[2], e[3]));
    const bool onsetStep = eMax > 10.0f * eMin;
    const float sign = score < 0.0f ? -1.0f : 1.0f;
    score = std::fabs(score);
    const f4::Vec signV = f4::Set(sign);
    for (int i = 0; i < n; i += 4) {
        f4::StoreU(aligned + i, f4::Mul(f4::Mul(signV, f4::LoadU(window + i)), f4::LoadU(x + lag + i)));
    }
    FFT_Forward(aligned, aligned, n, fftMain);
    aligned[n] = aligned[1];
    aligned[1] = 0.0f;
    aligned[n + 1] = 0.0f;
    int b = 0;
#if defined(QEP_WIDE_LANES)
    if (wide::Available()) {
        b = wide::PhaseBinsLanes(aligned, half + 1, alignedPhase);
    }
#endif
    for (; b + 3 <= half; b += 4) {
        f4::Vec re;
        f4::Vec im;
        f4::LoadPairs(aligned + 2 * b, &re, &im);
        f4::StoreU(alignedPhase + b, lanes::FastPhase(re, im));
    }
    for (; b <= half; ++b) {
        alignedPhase[b] = FastPhase(aligned[2 * b], aligned[2 * b + 1]);
    }
    if (onsetStep && score > 0.6f) {
        std::memcpy(ch.spectrum, aligned, sizeof(float) * (n + 2));
        std::memcpy(ch.synthPhase, alignedPhase, sizeof(float) * (half + 1));
        return;
    }
    // DC is not rotated: kept aside while its vector of bins turns.
    const float dcRe = ch.spectrum[0];
    const float dcIm = ch.spectrum[1];
    const f4::Vec quarterV = f4::Set(0.25f);
    b = 0;
#if defined(QEP_WIDE_LANES)
    if (wide::Available()) {
        b = wide::PullBinsLanes(alignedPhase, half, ch.spectrum, ch.synthPhase);
    }
#endif
    for (; b + 3 < half; b += 4) {
        const f4::Vec theta = f4::Mul(
            quarterV, lanes::Wrap(f4::Sub(f4::LoadU(alignedPhase + b), f4::LoadU(ch.synthPhase + b))));
        f4::StoreU(ch.synthPhase + b, f4::Add(f4::LoadU(ch.synthPhase + b), theta));
        f4::Vec s;
        f4::Vec co;
        lanes::FastSinCos(theta, &s, &co);
        f4::Vec re;
        f4::Vec im;
        f4::LoadPairs(ch.spectrum + 2 * b, &re, &im);
        lanes::Rotate(&re, &im, s, co);
        f4::StorePairs(ch.spectrum + 2 * b, re, im);
    }
    ch.spectrum[0] = dcRe;
    ch.spectrum[1] = dcIm;
    for (; b <= half; ++b) {
        const float theta = 0.25f * Wrap(alignedPhase[b] - ch.synthPhase[b]);
        ch.synthPhase[b] += theta;
        if (b > 0 && b < half) {
            float s;
            float co;
            FastSinCos(theta, &s, &co);
            Rotate(ch.spectrum + 2 * b, s, co);
        }
    }
}

void CPvoc::overlapAdd(const bool* transient)
{
    // A transient is not laid down twice while stretching.
    for (int c = 0; c < channels; ++c) {
        Channel& ch = chan[c];
        if (transient[c] && steps >= 2 && tempo < 1.0f && !ch.transientHold) {
            ch.transientHold = true;
            continue;
        }
        ch.transientHold = false;
        packInto(ch.spectrum, predicted);
        FFT_Inverse(predicted, predicted, fftN, fftMain);
        for (int i = 0; i < fftN; i += 4) {
            f4::StoreU(ch.acc + i, f4::Add(f4::LoadU(ch.acc + i),
                                           f4::Mul(f4::LoadU(predicted + i), f4::LoadU(window + i))));
            f4::StoreU(ch.winPower + i, f4::Add(f4::LoadU(ch.winPower + i), f4::LoadU(window2 + i)));
        }
    }
}

void CPvoc::emitHop()
{
    const int n = fftN;
    // Output H frames once the first two steps have filled the overlap.
    if (steps > 1) {
        float* out = outputBuffer.ptrEnd(static_cast<uint32_t>(hop));
        const f4::Vec one = f4::Set(1.0f);
        const f4::Vec floorV = f4::Set(0.001f);
        const f4::Vec lo = f4::Set(-32768.0f);
        const f4::Vec hi = f4::Set(32767.0f);
        for (int c = 0; c < channels; ++c) {
            const Channel& ch = chan[c];
            // Mono goes straight out; a channel of a stereo pair through the free IFFT buffer.
            float* row = channels == 1 ? out : predicted;
            for (int i = 0; i < hop; i += 4) {
                const f4::Vec wp = f4::LoadU(ch.winPower + i);
                const f4::Vec p = f4::Select(f4::Lt(wp, floorV), one, wp);
                f4::Vec v = f4::Div(f4::LoadU(ch.acc + i), p);
                f4::StoreU(row + i, f4::Trunc(f4::Clamp(v, lo, hi)));
            }
            if (channels != 1) {
                for (int i = 0; i < hop; ++i) {
                    out[i * channels + c] = row[i];
                }
            }
        }
        outputBuffer.putSamples(static_cast<uint32_t>(hop));
    }
    // Shift the accumulators by H.
    for (int c = 0; c < channels; ++c) {
        Channel& ch = chan[c];
        std::memmove(ch.acc, ch.acc + hop, sizeof(float) * (n - hop));
        std::memset(ch.acc + (n - hop), 0, sizeof(float) * hop);
        std::memmove(ch.winPower, ch.winPower + hop, sizeof(float) * (n - hop));
        std::memset(ch.winPower + (n - hop), 0, sizeof(float) * hop);
    }
}

void CPvoc::advanceInput()
{
    // The analysis hop, carrying its fraction.
    const float x = analysisHop + hopFraction;
    skip = static_cast<int>(x);
    hopFraction = x - static_cast<float>(skip);
    inputBuffer.receiveSamples(static_cast<uint32_t>(skip));
    consumed += skip;
    const int64_t lead = hop + fftN / 2;
    if (!synchronised) {
        if (consumed > lead) {
            synchronised = true;
            dropMarks(static_cast<int>(consumed - lead));
        }
    } else {
        dropMarks(skip);
    }
}

}  // namespace VAV
