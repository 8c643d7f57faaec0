/*
 * Compares a clean signal, its noisy counterpart and a processed output in 10 ms frames. The clean
 * signal alone decides which frames count as noise and which as speech; energies are then summed
 * per group and turned into one noise attenuation and one speech level change. The processed
 * signal is read lag samples later than the other two.
 */
#include "tests/support/suppression_meter.h"

#include <algorithm>
#include <cmath>

namespace qeptest {
namespace {

double FrameEnergy(const Pcm& x, size_t begin, size_t n)
{
    double e = 0.0;
    for (size_t i = begin; i < begin + n && i < x.size(); ++i) {
        e += static_cast<double>(x[i]) * x[i];
    }
    return e;
}

double Db(double energy, double count)
{
    if (count <= 0 || energy <= 0) {
        return -200.0;
    }
    return 10.0 * std::log10(energy / count / (32768.0 * 32768.0));
}

}  // namespace

SuppressionFigures MeasureSuppression(const Pcm& clean, const Pcm& noisy, const Pcm& processed, int rate,
                                      size_t lag, double skipSeconds)
{
    const size_t frame = static_cast<size_t>(rate / 100);
    const size_t usable = std::min(clean.size(), processed.size() > lag ? processed.size() - lag : 0);
    const size_t frames = usable / frame;
    std::vector<double> cleanDb(frames);
    for (size_t f = 0; f < frames; ++f) {
        cleanDb[f] = Db(FrameEnergy(clean, f * frame, frame), static_cast<double>(frame));
    }
    // Typical level of the loud frames: median of frames above -60 dBFS.
    std::vector<double> loud;
    for (double d : cleanDb) {
        if (d > -60.0) {
            loud.push_back(d);
        }
    }
    // Stays in use when no frame exceeds -60 dBFS.
    double reference = -30.0;
    if (!loud.empty()) {
        std::nth_element(loud.begin(), loud.begin() + static_cast<long>(loud.size() / 2), loud.end());
        reference = loud[loud.size() / 2];
    }
    const size_t first = static_cast<size_t>(skipSeconds * 100.0);
    const size_t guard = 10;
    SuppressionFigures out;
    double noisyNoise = 0, processedNoise = 0, cleanSpeech = 0, processedSpeech = 0;
    for (size_t f = first; f < frames; ++f) {
        bool quiet = true;
        // A noise frame needs 10 quiet frames on either side, 100 ms, so speech onsets and tails
        // don't leak into the noise figure. At the ends of the signal the window is cut short.
        for (size_t g = (f >= guard ? f - guard : 0); g <= std::min(frames - 1, f + guard); ++g) {
            if (cleanDb[g] > -70.0) {
                quiet = false;
                break;
            }
        }
        if (quiet) {
            noisyNoise += FrameEnergy(noisy, f * frame, frame);
            processedNoise += FrameEnergy(processed, f * frame + lag, frame);
            ++out.noiseFrames;
        } else if (cleanDb[f] > reference - 20.0) {
            // With a median of -22 dBFS this takes frames above -42; frames that are neither quiet
            // nor this loud enter no figure.
            cleanSpeech += FrameEnergy(clean, f * frame, frame);
            processedSpeech += FrameEnergy(processed, f * frame + lag, frame);
            ++out.speechFrames;
        }
    }
    // The small terms keep the logarithm finite; with no noise frames the result is 0 dB.
    out.noiseAttenuationDb = 10.0 * std::log10((noisyNoise + 1e-9) / (processedNoise + 1e-9));
    out.speechLevelChangeDb = 10.0 * std::log10((processedSpeech + 1e-9) / (cleanSpeech + 1e-9));
    return out;
}

}  // namespace qeptest
