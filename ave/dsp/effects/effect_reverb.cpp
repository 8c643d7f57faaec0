// Effect reverb after the Freeverb-derived design of common sound tools: combs run backwards
// through their lines, allpasses at 0.5, tone filters in single precision, the dry part at unity.
#include "ave/dsp/effects/effect_reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "ave/framework/ave_log.h"

namespace VAV {
namespace {

// Lengths in samples at 44100 Hz, before Init applies the stereo offset and the scaling for rate
// and room size.
constexpr int64_t kCombBase[8] = {1536, 1636, 1760, 1868, 1956, 2056, 2144, 2228};
constexpr int kAllpassBase[4] = {225, 341, 441, 556};
constexpr double kRate48Over441 = 1.0884354;
// 4096 floats: both the room reserved for each input queue and the consumed count beyond which
// Process compacts it.
constexpr size_t kQueueCompact = 16384 / sizeof(float);
constexpr double kPi = 3.14159265358979323846;

// Longest length a line can be re-dimensioned to: base + 12 at 48000 Hz, full room size.
int Capacity(double base)
{
    // The extra samples cover rounding in Dimension: base 2228 gives 2240 * 1.0884354 = 2438.1, so
    // the capacity is 2440 while the rounded length is at most 2438.
    return static_cast<int>((base + 12.0) * kRate48Over441 + 1.0) + 1;
}

// Allocated for the longest length; dimensioned as at 48000 Hz with full spread (offset +-12).
bool Allocate(ReverbLine& line, double base, double offset)
{
    line.capacity = Capacity(base);
    line.data.reset(new (std::nothrow) float[line.capacity]());
    line.length =
        line.data ? std::min(line.capacity, static_cast<int>((base + offset) * kRate48Over441 + 0.5)) : 0;
    line.pos = 0;
    return line.data != nullptr;
}

void Dimension(ReverbLine& line, double length)
{
    // At least one sample, because Back and the reads at pos need a valid slot; very low rates
    // would otherwise round to 0. Base 1536 at 44100 Hz and room size 0 gives 153.6, hence 154.
    line.length = std::clamp(static_cast<int>(length + 0.5), 1, line.capacity);
    std::fill(line.data.get(), line.data.get() + line.capacity, 0.0f);
    line.pos = 0;
    line.state = 0.0f;
}

inline void Back(ReverbLine& line)
{
    // The index runs downwards and wraps from 0 to length - 1, so a slot just written is read
    // again exactly length steps later.
    if (--line.pos < 0) line.pos = line.length - 1;
}

inline int16_t Saturate(double y)
{
    // Values inside the range are cut towards zero, not rounded: 100.9 becomes 100.
    return y > 32767.0 ? int16_t{32767} : (y < -32768.0 ? int16_t{-32768} : static_cast<int16_t>(y));
}

// Every parameter finite and within its range (WetOnly is a plain flag).
bool Valid(const EffectReverbParams& p)
{
    struct Range {
        float value, low, high;
    };
    const Range ranges[] = {
        {p.RoomSize, 0.0f, 100.0f},  {p.PreDelay, 0.0f, 500.0f}, {p.Reverberance, 0.0f, 100.0f},
        {p.HfDamping, 0.0f, 100.0f}, {p.ToneLow, 0.0f, 100.0f},  {p.Tonehigh, 0.0f, 100.0f},
        {p.WetGain, -20.0f, 10.0f},  {p.DryGain, -20.0f, 10.0f}, {p.StereoWidth, 0.0f, 100.0f}};
    for (const Range& r : ranges) {
        // Written so that NaN fails too.
        if (!(r.value >= r.low && r.value <= r.high)) return false;
    }
    return true;
}

bool Same(const EffectReverbParams& a, const EffectReverbParams& b)
{
    // Exact comparison is enough because Valid has already kept NaN out, which would never compare
    // equal and would force a new Init.
    return a.RoomSize == b.RoomSize && a.PreDelay == b.PreDelay && a.Reverberance == b.Reverberance &&
           a.HfDamping == b.HfDamping && a.ToneLow == b.ToneLow && a.Tonehigh == b.Tonehigh &&
           a.WetGain == b.WetGain && a.DryGain == b.DryGain && a.StereoWidth == b.StereoWidth &&
           a.WetOnly == b.WetOnly;
}

}  // namespace

EffectReverb::EffectReverb()
{
    Create();
}

EffectReverb::~EffectReverb() = default;

int EffectReverb::Create()
{
    stateCount_ = 2;
    // Set before the first allocation, so that the early return below also leaves Init refusing.
    createFailed_ = true;
    states_.reset(new (std::nothrow) ReverbChannelState[2]);
    AveLogLevel(kAveLogInfo, "[INFO] EffectReverb -- Create. mp:%p\n", static_cast<void*>(states_.get()));
    if (!states_) return -1;
    bool ok = true;
    try {
        for (int s = 0; s < 2; ++s) {
            ReverbChannelState& st = states_[s];
            st.inputQueue.reserve(kQueueCompact);
            for (int k = 0; k < 2; ++k) {
                for (int m = 0; m < 8; ++m) {
                    // Array 1 lengthens the even lines and shortens the odd ones, array 0 has no
                    // offset; Init uses the same pattern, scaled by the stereo width.
                    const double off = (m & 1) ? -12.0 * k : 12.0 * k;
                    // Allocate stands before "&& ok" so that it still runs for the remaining lines
                    // after one has failed.
                    ok = Allocate(st.arrays[k].combs[m], static_cast<double>(kCombBase[m]), off) && ok;
                }
                for (int m = 0; m < 4; ++m) {
                    const double off = (m & 1) ? -12.0 * k : 12.0 * k;
                    ok = Allocate(st.arrays[k].allpasses[m], kAllpassBase[m], off) && ok;
                }
                st.out[k].reset(new (std::nothrow) float[kMaxSamples]());
                ok = ok && st.out[k] != nullptr;
            }
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    createFailed_ = !ok;
    return ok ? 0 : -1;
}

int EffectReverb::Init(int rate)
{
    // Cleared first: after a refused rate Process only copies.
    initialised_ = false;
    if (rate > 48000 || rate <= 0 || createFailed_) return -1;
    stateCount_ = 2;
    rate_ = rate;
    // Works from the applied set; a set that is only recorded takes effect when Process has copied
    // it over.
    const EffectReverbParams& p = applied_;
    for (int s = 0; s < stateCount_; ++s) {
        ReverbChannelState& st = states_[s];
        const double spread = p.StereoWidth / 100.0;
        const size_t delay = static_cast<size_t>(p.PreDelay / 1000.0 * rate + 0.5);
        // Reverberance 0 gives a feedback of about 0.3, 50 about 0.88 and 100 about 0.98; it stays
        // below 1, so the combs die away.
        st.feedback = static_cast<float>(1.0 - std::exp((p.Reverberance + 10.0320654) / -28.1266308));
        // Maps 0..100 % to 0.2..0.5, the weight of the old state in the comb's damping filter.
        st.hfDamping = p.HfDamping / 100.0f * 0.3f + 0.2f;
        st.gain = static_cast<float>(std::exp(p.WetGain * std::log(10.0) * 0.05) * 0.015);
        AveLogLevel(kAveLogInfo, "[INFO] reverb -- init feedback: %f, gain: %f\n", st.feedback, st.gain);
        // The pre-delay is just this many zeros queued ahead of the input: 20 ms at 44100 Hz puts
        // 882 zeros in front of the first sample.
        st.inputQueue.assign(delay, 0.0f);
        st.queueBegin = 0;
        const double r = rate / 44100.0;
        // Room size 0 shrinks the combs to a tenth of their full length, 100 leaves them at full
        // length.
        const double scale = (p.RoomSize / 100.0 * 0.9 + 0.1) * r;
        // Corner of the high-pass: ToneLow 0 gives about 523 Hz, 100 about 33 Hz, so a larger
        // value lets more bass through. The low-pass corner below rises from the same 523 Hz to
        // about 8372 Hz with Tonehigh.
        const double fHigh = 440.0 * std::pow(2.0, (72.0 - p.ToneLow / 100.0 * 48.0 - 69.0) / 12.0);
        const double fLow = 440.0 * std::pow(2.0, (72.0 + p.Tonehigh / 100.0 * 48.0 - 69.0) / 12.0);
        const int last = std::min(1, static_cast<int>(std::ceil(spread)));
        for (int k = 0; k <= last; ++k) {
            ReverbArray& a = st.arrays[k];
            const double off = 12.0 * k * spread;
            for (int m = 0; m < 8; ++m) {
                Dimension(a.combs[m], (static_cast<double>(kCombBase[m]) + ((m & 1) ? -off : off)) * scale);
            }
            // The allpasses follow the rate only; room size does not change them.
            for (int m = 0; m < 4; ++m)
                Dimension(a.allpasses[m], (kAllpassBase[m] + ((m & 1) ? -off : off)) * r);
            const float v = static_cast<float>(std::exp(-2.0 * kPi * fHigh / rate));
            // With pole v these coefficients give gain 0 at DC and 1 at Nyquist; the low-pass
            // below has gain 1 at DC. The last two zeros clear the filter memory.
            a.highPass = {(1.0f + v) / 2.0f, -(1.0f + v) / 2.0f, -v, 0.0f, 0.0f};
            const float w = static_cast<float>(std::exp(-2.0 * kPi * fLow / rate));
            a.lowPass = {1.0f - w, 0.0f, -w, 0.0f, 0.0f};
        }
    }
    initialised_ = true;
    return 0;
}

int EffectReverb::SetParameters(const EffectReverbParams& params)
{
    // Checked before anything is stored, so a refused set leaves the previous request in place.
    if (!Valid(params)) {
        AveLogLevel(kAveLogError,
                    "[ERROR] EffectReverb -- parameters refused: RoomSize:%f, PreDelay:%f, Reverberance:%f, "
                    "HfDamping:%f, ToneLow:%f, Tonehigh:%f, WetGain:%f, DryGain:%f, StereoWidth:%f\n",
                    params.RoomSize, params.PreDelay, params.Reverberance, params.HfDamping, params.ToneLow,
                    params.Tonehigh, params.WetGain, params.DryGain, params.StereoWidth);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    requested_ = params;
    changeMark_ = true;
    return 0;
}

int EffectReverb::Process(const int16_t* in, int totalSamples, int channels, int16_t* out)
{
    if (in == nullptr || out == nullptr) return -1;
    if (changeMark_) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Init empties all lines it dimensions, so sending an unchanged set again must not reach
        // it or the reverb tail would be cut off.
        if (!Same(requested_, applied_)) {
            applied_ = requested_;
            // Before the first successful Init rate_ is 0 and this call is refused, but applied_
            // already holds the new set for the Init that follows.
            Init(rate_);
            const EffectReverbParams& a = applied_;
            AveLogLevel(
                kAveLogInfo,
                "[INFO] Reverb Process Config: RoomSize:%f, PreDelay:%f, Reverberance:%f, HfDamping:%f, "
                "ToneLow:%f, Tonehigh:%f, WetGain:%f, DryGain:%f, StereoWidth:%f, WetOnly:%d\n",
                a.RoomSize, a.PreDelay, a.Reverberance, a.HfDamping, a.ToneLow, a.Tonehigh, a.WetGain,
                a.DryGain, a.StereoWidth, a.WetOnly ? 1 : 0);
        }
        changeMark_ = false;
    }
    const int n = (channels == 1 || channels == 2) ? totalSamples / channels : 0;
    // The last test catches totals that do not divide evenly: 961 samples in two channels give n =
    // 480, and 960 differs from 961, so the frame is copied.
    if (!initialised_ || n <= 0 || n > kMaxSamples || totalSamples != n * channels) {
        if (in != out && totalSamples > 0) std::memmove(out, in, sizeof(int16_t) * totalSamples);
        return 0;
    }
    // A higher DryGain lowers the wet part: 10 dB gives 0.316, -20 dB gives 10. With WetOnly the
    // factor is 0, yet the lines keep running, so their tails stay current.
    const double factor = applied_.WetOnly ? 0.0 : std::pow(10.0, -applied_.DryGain / 20.0);
    float dry[2][kMaxSamples];
    for (int c = 0; c < channels; ++c) {
        // Taken before any output is written, because out may be the same buffer as in.
        for (int i = 0; i < n; ++i) dry[c][i] = in[c * n + i];
    }
    for (int c = 0; c < channels; ++c) {
        ReverbChannelState& st = states_[c];
        st.inputQueue.insert(st.inputQueue.end(), dry[c], dry[c] + n);
        // Fetched after the insert, which may move the queue's storage. The queue holds the
        // pre-delay plus n unread samples, so reading n from here gives input that is late by the
        // pre-delay.
        const float* x = st.inputQueue.data() + st.queueBegin;
        for (int k = 0; k < 2; ++k) {
            ReverbArray& a = st.arrays[k];
            float* o = st.out[k].get();
            for (int i = 0; i < n; ++i) {
                float sum = 0.0f;
                for (int m = 7; m >= 0; --m) {
                    ReverbLine& l = a.combs[m];
                    // The old value is read before the slot is overwritten, which makes the delay
                    // the full line length. It passes through a one-pole low-pass before being fed
                    // back, so high frequencies decay faster, while the undamped v goes into the
                    // sum.
                    const float v = l.data[l.pos];
                    l.state = v + (l.state - v) * st.hfDamping;
                    l.data[l.pos] = x[i] + l.state * st.feedback;
                    Back(l);
                    sum += v;
                }
                for (int m = 3; m >= 0; --m) {
                    ReverbLine& l = a.allpasses[m];
                    const float v = l.data[l.pos];
                    // The line stores the input plus half the old value, and the stage passes on
                    // the old value minus its input. The store has to come first because sum is
                    // replaced on the next line.
                    l.data[l.pos] = static_cast<float>(sum + v * 0.5);
                    sum = v - sum;
                    Back(l);
                }
                ReverbOnePole& h = a.highPass;
                const float hp = h.b0 * sum + h.b1 * h.prevIn - h.a1 * h.prevOut;
                h.prevIn = sum;
                h.prevOut = hp;
                ReverbOnePole& lp = a.lowPass;
                const float y = lp.b0 * hp + lp.b1 * lp.prevIn - lp.a1 * lp.prevOut;
                lp.prevIn = hp;
                lp.prevOut = y;
                o[i] = y * st.gain;
            }
        }
        st.queueBegin += n;
        // Drops consumed samples so that the queue cannot grow without end. With 960 samples per
        // call this happens on the fifth call, at 4800; the unread pre-delay samples move to the
        // front.
        if (st.queueBegin > kQueueCompact) {
            st.inputQueue.erase(st.inputQueue.begin(),
                                st.inputQueue.begin() + static_cast<long>(st.queueBegin));
            st.queueBegin = 0;
        }
    }
    // Mixing waits until all input channels are done, since each stereo output needs array w of
    // both channel states.
    for (int w = 0; w < channels; ++w) {
        for (int i = 0; i < n; ++i) {
            double y;
            if (channels == 2) {
                // The halves average the reverb of the two input channels; mono below takes array
                // 0 of its single state at full level.
                y = dry[w][i] +
                    0.5 * factor * (static_cast<double>(states_[0].out[w][i]) + states_[1].out[w][i]);
            } else {
                y = dry[0][i] + static_cast<float>(factor) * states_[0].out[0][i];
            }
            out[w * n + i] = Saturate(y);
        }
    }
    return 0;
}

}  // namespace VAV
