/*
 * Produces the audio a capture stream reads, either from a clip converted to the stream's format
 * or from a sum of sines and noise. The constructor settles the length, and Rewind sets up the
 * state of each part. Read then copies or generates frames and applies the end mode whenever the
 * position reaches the length.
 */
#include "platform/ohaudio/sim_source.h"

#include <algorithm>
#include <cmath>

namespace ohsim {

namespace {

constexpr double kPi = 3.14159265358979323846;

double Gaussian(std::mt19937& rng)
{
    // Box-Muller from two uniforms in (0, 1].
    double u1 = (static_cast<double>(rng()) + 1.0) / 4294967296.0;
    double u2 = static_cast<double>(rng()) / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

// Kellet's pink filter applied to unit white noise, before level scaling.
double PinkStep(double* b, double white)
{
    b[0] = 0.99886 * b[0] + white * 0.0555179;
    b[1] = 0.99332 * b[1] + white * 0.0750759;
    b[2] = 0.96900 * b[2] + white * 0.1538520;
    b[3] = 0.86650 * b[3] + white * 0.3104856;
    b[4] = 0.55000 * b[4] + white * 0.5329522;
    b[5] = -0.7616 * b[5] - white * 0.0168980;
    double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + white * 0.5362;
    // Stored after the sum, so this term reaches the output one sample late, as the filter
    // requires.
    b[6] = white * 0.115926;
    return pink;
}

// RMS of the filter output for unit white input, measured once.
double PinkRms()
{
    // The fixed seed gives the same level on each run, and the static makes only the first pink
    // part pay for the 262144 steps.
    static const double rms = [] {
        std::mt19937 rng(12345);
        double b[7] = {};
        double sum = 0.0;
        const int n = 1 << 18;
        for (int i = 0; i < n; ++i) {
            double v = PinkStep(b, Gaussian(rng));
            sum += v * v;
        }
        return std::sqrt(sum / n);
    }();
    return rms;
}

}  // namespace

SourceReader::SourceReader(const SourceConfig& config, int rate, int channels)
    : config_(config), rate_(rate), channels_(channels)
{
    // A clip takes priority over the parts, and `seconds` is then ignored. With neither a clip nor
    // a length, length_ stays -1 and the source never ends.
    if (config_.clip) {
        clip_ = config_.clip->At(rate, channels);
        length_ = static_cast<int64_t>(clip_->size() / static_cast<size_t>(channels));
    } else if (config_.seconds > 0.0) {
        length_ = std::llround(config_.seconds * rate);
    }
    Rewind();
}

void SourceReader::Rewind()
{
    pos_ = 0;
    parts_.clear();
    for (const SignalPart& p : config_.parts) {
        PartState s;
        s.part = p;
        // The level is RMS relative to 32768: -20 dBFS gives 3276.8, and a sine then peaks at
        // about 4634. Sines above about -3 dBFS therefore clip.
        double rms = 32768.0 * std::pow(10.0, p.dbfs / 20.0);
        s.amplitude = p.kind == SignalPart::Sine ? rms * std::sqrt(2.0) : rms;
        if (p.kind == SignalPart::PinkNoise) s.amplitude /= PinkRms();
        // Seeding again on each rewind makes every loop of the noise identical.
        s.rng.seed(p.seed);
        parts_.push_back(s);
    }
}

int16_t SourceReader::NextGenerated()
{
    double v = 0.0;
    for (PartState& s : parts_) {
        switch (s.part.kind) {
            case SignalPart::Sine:
                v += s.amplitude * std::sin(s.phase);
                s.phase += 2.0 * kPi * s.part.hz / rate_;
                if (s.phase > 2.0 * kPi) s.phase -= 2.0 * kPi;
                break;
            case SignalPart::WhiteNoise: v += s.amplitude * Gaussian(s.rng); break;
            case SignalPart::PinkNoise: v += s.amplitude * PinkStep(s.b, Gaussian(s.rng)); break;
        }
    }
    // Saturate before rounding (lround beyond long's range is undefined).
    if (std::isnan(v)) return 0;
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<int16_t>(std::lround(v));
}

int SourceReader::Read(int16_t* out, int frames)
{
    const size_t ch = static_cast<size_t>(channels_);
    int done = 0;
    while (done < frames) {
        if (length_ >= 0 && pos_ >= length_) {
            if (config_.end == EndMode::Stall) break;
            // An empty source is silent even in Loop mode, since rewinding it would never make
            // progress and the loop would not end.
            if (config_.end == EndMode::Silence || length_ == 0) {
                std::fill(out + static_cast<size_t>(done) * ch, out + static_cast<size_t>(frames) * ch, 0);
                done = frames;
                break;
            }
            Rewind();
        }
        // An endless source offers exactly what is still wanted, so one pass completes the
        // request.
        int64_t left = length_ >= 0 ? length_ - pos_ : frames - done;
        int n = static_cast<int>(std::min<int64_t>(left, frames - done));
        int16_t* dst = out + static_cast<size_t>(done) * ch;
        if (clip_) {
            std::copy_n(clip_->data() + static_cast<size_t>(pos_) * ch, static_cast<size_t>(n) * ch, dst);
        } else {
            for (int f = 0; f < n; ++f) {
                int16_t s = NextGenerated();
                for (size_t c = 0; c < ch; ++c) dst[static_cast<size_t>(f) * ch + c] = s;
            }
        }
        pos_ += n;
        done += n;
    }
    return done;
}

}  // namespace ohsim
