// Rate transposer with deferred settings; see the header for the contract.
#include "ave/dsp/effects/rate_transposer.h"

#include <cmath>

#include "ave/framework/ave_log.h"

namespace VAV {

namespace {

// At 0 the interpolators never advance and the output reserve n / rate is unbounded; beyond
// 1/16..16 a call's reserve or its steps through the input run out of proportion.
constexpr double kMinRate = 1.0 / 16.0;
constexpr double kMaxRate = 16.0;

}  // namespace

RateTransposer::RateTransposer() : RateTransposer(1) {}

// The base starts with a null pipe because outputBuffer is a member and does not exist yet while
// the base is constructed; the body connects it once it does.
RateTransposer::RateTransposer(int interpolation)
    : FIFOProcessor(nullptr),
      pAAFilter(std::make_unique<AAFilter>(16)),
      pTransposer(TransposerBase::newInstance(interpolation))
{
    // An interpolation kind that yields no object falls back to the default interpolator, so the
    // rest of the class can use pTransposer without a null check.
    if (pTransposer == nullptr) {
        pTransposer = TransposerBase::newInstance();
    }
    setOutPipe(&outputBuffer);
}

RateTransposer::~RateTransposer() = default;

void RateTransposer::setRate(double newRate)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Written as a negated range test so that NaN, which fails both comparisons, is refused along
    // with rates outside the limits.
    if (!(newRate >= kMinRate && newRate <= kMaxRate)) {
        AveLogLevel(kAveLogError, "[ERROR] VoiceChanger -- RateTransposer rate refused:%f\n", newRate);
        return;
    }
    pendingRate = newRate;
    // The comparison is with the rate in use, not with the previous request. Going from 1.0 to 1.5
    // and back before the next putSamples leaves changed set, but putSamples then finds no
    // difference and leaves the interpolator alone.
    if (std::fabs(pTransposer->rate - newRate) > 1e-6) {
        changed = true;
        AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger -- RateTransposer setRate:%f!\n", newRate);
    }
}

int RateTransposer::SetInit(int on)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    init = (on & 0xff) != 0;
    if (on != 0) {
        changed = true;
    }
    AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger -- RateTransposer set Init:%d!\n", on & 0xff);
    return 0;
}

void RateTransposer::SetSampleRateAndChannels(int sr, int ch)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (ch != 1 && ch != 2) {
        // The sample buffers hold one or two channels only.
        AveLogLevel(kAveLogError, "[ERROR] VoiceChanger: Error: Illegal number of channels\n");
        return;
    }
    if (sr < 0) {
        AveLogLevel(kAveLogError, "[ERROR] VoiceChanger -- RateTransposer sample rate refused:%d\n", sr);
        return;
    }
    if (sr != sampleRate || ch != channels) {
        sampleRate = sr;
        channels = ch;
        changed = true;
        AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger -- RateTransposer set SR:%d, ch:%d!\n", sr, ch);
    }
}

void RateTransposer::SetDynShift(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    dynShift = on;
    if (on != pTransposer->dynShift) {
        changed = true;
    }
    AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger -- Transposer set dyn Pitch Shift:%d!\n", on ? 1 : 0);
}

// Applies pending settings first, then queues the input and runs the interpolator on it. The
// atomic flag is read without the mutex, so a call with nothing pending takes no lock.
void RateTransposer::putSamples(const float* samples, uint32_t n)
{
    if (changed) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (std::fabs(pTransposer->rate - pendingRate) > 1e-6) {
            pTransposer->setRate(pendingRate);
            if (bUseAAFilter) {
                pAAFilter->setCutoffFreq(pendingRate > 1.0 ? 0.5 / pendingRate : 0.5 * pendingRate);
            }
            AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger: RateTransposer set rate:%f\n", pTransposer->rate);
        }
        // A new channel count must reach the interpolator and all three buffers together. The
        // clear drops samples queued under the former format, and resetting init makes a SetInit
        // request act once.
        if (init || pTransposer->numChannels != channels || pTransposer->sampleRate != sampleRate) {
            pTransposer->setChannels(channels);
            inputBuffer.setChannels(channels);
            midBuffer.setChannels(channels);
            outputBuffer.setChannels(channels);
            pTransposer->sampleRate = sampleRate;
            clear();
            init = false;
            AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger: RateTransposer set channel:%d, SR:%d\n", channels,
                        sampleRate);
        }
        // Switching this mode restarts the interpolator's three counters from zero but, unlike the
        // branch above, does not clear the buffers.
        if (dynShift != pTransposer->dynShift) {
            pTransposer->setChannels(channels);
            pTransposer->dynShift = dynShift;
            pTransposer->cycleCount = 0;
            pTransposer->outCount = 0;
            pTransposer->inCount = 0;
            bUseAAFilter = false;
            AveLogLevel(kAveLogInfo,
                        "[INFO] VoiceChanger: RateTransposer set dynShift_:%d, bUseAAFilter:%d, rate:%f\n",
                        dynShift ? 1 : 0, 0, pTransposer->rate);
        }
        // Cleared while the mutex is still held: a setter waiting for the lock sets the flag again
        // afterwards, and its value is picked up by the next call.
        changed = false;
    }
    // Tested only after the settings, so a call with no samples still applies them.
    if (n == 0) {
        return;
    }
    inputBuffer.putSamples(samples, n);
    if (!bUseAAFilter) {
        pTransposer->transpose(outputBuffer, inputBuffer);
    } else if (pTransposer->rate < 1.0) {
        pTransposer->transpose(midBuffer, inputBuffer);
        pAAFilter->evaluate(outputBuffer, midBuffer);
    } else {
        pAAFilter->evaluate(midBuffer, inputBuffer);
        pTransposer->transpose(outputBuffer, midBuffer);
    }
}

// Input the interpolator has not consumed yet counts as content, so this can return 0 while
// outputBuffer has nothing to read.
int RateTransposer::isEmpty() const
{
    return (outputBuffer.isEmpty() && inputBuffer.isEmpty()) ? 1 : 0;
}

// Empties only the buffers; pending settings and the interpolator's counters stay. It takes no
// lock itself, and putSamples uses the buffers outside the lock, so the two must not run at the
// same time.
void RateTransposer::clear()
{
    outputBuffer.clear();
    midBuffer.clear();
    inputBuffer.clear();
}

}  // namespace VAV
