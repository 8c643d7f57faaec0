// Transient suppressor adapter: queues, side signals, 44100 Hz conversion, saturation.
#include "ave/dsp/speech/tns.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "ave/framework/ave_log.h"

namespace {

int16_t Saturate(float v)
{
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(v);  // truncates toward zero
}

// Moves n samples per channel from the front of a queue to the planar frame, zeros for any
// shortfall.
template <int N>
void TakeFromQueue(int16_t (&queue)[2][N], int32_t& count, int16_t* pcm, int n, int channels)
{
    const int take = std::min(count, n);
    for (int c = 0; c < channels; ++c) {
        int16_t* row = queue[c];
        std::memcpy(pcm + c * n, row, sizeof(int16_t) * take);
        std::fill_n(pcm + c * n + take, n - take, int16_t{0});
        std::memmove(row, row + take, sizeof(int16_t) * (count - take));
    }
    count -= take;
}

// Zeros queued ahead of the audio so that frames of n samples never find the queue short:
// blocks of `block` samples arrive whole, the frames take n at a time. At 44100 Hz (blocks of
// 441 samples once converted back) the count converted per call varies by a sample, and so may
// a block's way back: two more.
int LeadFor(int n, int block, bool converted)
{
    const int rest = n % block;
    if (rest == 0) return 0;
    return block - std::gcd(rest, block) + (converted ? 2 : 0);
}

}  // namespace

Tns::Tns()
{
    PcmResampler::Reset(&inResampler_);
    PcmResampler::Reset(&outResampler_);
    PcmResampler::Reset(&toNarrowResampler_);
    PcmResampler::Reset(&toLevelResampler_);
    std::memset(inQueue_, 0, sizeof(inQueue_));
    std::memset(outQueue_, 0, sizeof(outQueue_));
    std::memset(streamQueue_, 0, sizeof(streamQueue_));
}

Tns::~Tns()
{
    if (initialised_) core_.Release();
    initialised_ = false;
}

int Tns::Init(int rate, int channels)
{
    if (initialised_ && rate == rate_ && channels == channels_) return 0;
    if (initialised_) core_.Release();
    const int runRate = rate == 44100 ? 32000 : rate;
    if (core_.Initialize(runRate, runRate, channels) != 0) {
        initialised_ = false;
        return -1;
    }
    rate_ = rate;
    channels_ = channels;
    inCount_ = outCount_ = 0;
    streamCount_ = 0;
    blockLength_ = runRate / 100;
    primed_ = false;
    refusalLogged_ = false;
    initialised_ = true;
    AveLog("[INFO] TNS Init Ok!! sr:%d, channeles:%d\n", rate, channels);
    return 0;
}

int Tns::Delay() const
{
    if (!initialised_) return 0;
    const int lag = static_cast<int>(core_.Delay());
    return rate_ == 44100 ? static_cast<int>(std::lround(lag * 44100.0 / 32000.0)) : lag;
}

void Tns::RunBlocks(int channels)
{
    const int b = blockLength_;
    const int runRate = b * 100;
    int consumed = 0;
    float block[2 * 320];
    float mix[320];
    int16_t level[320];
    float levelF[320];
    while (inCount_ >= b) {
        for (int c = 0; c < channels; ++c) {
            for (int i = 0; i < b; ++i) block[c * b + i] = inQueue_[c][consumed + i];
        }
        const float* detection = nullptr;
        if (channels == 2) {
            for (int i = 0; i < b; ++i) {
                const int16_t m =
                    static_cast<int16_t>((inQueue_[0][consumed + i] + inQueue_[1][consumed + i]) >> 1);
                mix[i] = m;
                level[i] = m;
            }
            detection = mix;
        } else {
            std::memcpy(level, &inQueue_[0][consumed], sizeof(int16_t) * b);
        }
        int bytes = 2560;
        int levelLength = 0;
        if (PcmResampler::Process(&toNarrowResampler_, level, b * 2, runRate, 1, level, &bytes, 8000, 1) ==
            0) {
            int levelBytes = 80;
            if (PcmResampler::Process(&toLevelResampler_, level, bytes, 8000, 1, level, &levelBytes, 2000,
                                      1) == 0) {
                levelLength = levelBytes / 2;
            }
        }
        for (int i = 0; i < levelLength; ++i) levelF[i] = level[i];
        core_.Suppress(block, static_cast<size_t>(b), channels, detection, static_cast<size_t>(b),
                       levelLength > 0 ? levelF : nullptr, static_cast<int16_t>(levelLength), true);
        for (int c = 0; c < channels; ++c) {
            for (int i = 0; i < b; ++i) outQueue_[c][outCount_ + i] = Saturate(block[c * b + i]);
        }
        inCount_ -= b;
        outCount_ += b;
        consumed += b;
    }
    if (consumed > 0 && inCount_ > 0) {
        for (int c = 0; c < channels; ++c) {
            std::memmove(inQueue_[c], inQueue_[c] + consumed, sizeof(int16_t) * inCount_);
        }
    }
}

int Tns::Refuse(int totalSamples, int channels)
{
    if (!refusalLogged_) {
        AveLog("[ERROR] TNS Process refused: samples:%d, channels:%d\n", totalSamples, channels);
        refusalLogged_ = true;
    }
    return -1;
}

void Tns::ConvertToStreamRate(int channels)
{
    if (outCount_ == 0) return;
    int16_t planar[2 * kQueueSamples];
    for (int c = 0; c < channels; ++c)
        std::memcpy(planar + c * outCount_, outQueue_[c], sizeof(int16_t) * outCount_);
    int16_t converted[2 * kStreamQueueSamples];
    const int64_t frames = PcmResampler::OutputFrames(&outResampler_, outCount_, 32000, 44100);
    int bytes = static_cast<int>(sizeof(converted));
    if (frames >= 0 && streamCount_ + frames <= kStreamQueueSamples &&
        PcmResampler::ProcessPlanar(&outResampler_, planar, outCount_ * channels * 2, 32000, channels,
                                    converted, &bytes, 44100, channels) == 0) {
        const int got = bytes / 2 / channels;
        for (int c = 0; c < channels; ++c) {
            std::memcpy(streamQueue_[c] + streamCount_, converted + c * got, sizeof(int16_t) * got);
        }
        streamCount_ += got;
    }
    outCount_ = 0;
}

int Tns::Process(int16_t* pcm, int totalSamples, int channels, float /*voiceProbability*/)
{
    if (!initialised_) return 0;
    if (pcm == nullptr || totalSamples <= 0 || channels != channels_ || totalSamples % channels != 0) {
        return Refuse(totalSamples, channels);
    }
    const int perChannel = totalSamples / channels;
    const bool converted = rate_ == 44100;
    int16_t scratch[kScratchBytes / 2];
    const int16_t* source = pcm;
    int n = perChannel;
    // Frames that are not whole blocks would run the output dry now and then; a fixed lead of
    // zeros, queued at the first call, keeps it from ever running dry.
    const int lead = primed_     ? 0
                     : converted ? LeadFor(perChannel, 441, true)
                                 : LeadFor(n, blockLength_, false);
    if (converted) {
        const int64_t frames = PcmResampler::OutputFrames(&inResampler_, perChannel, 44100, 32000);
        // What this call can add to the stream queue: whole blocks, 441 samples each.
        const int64_t blocks = frames < 0 ? 0 : (inCount_ + frames) / blockLength_;
        int bytes = kScratchBytes;
        if (frames < 0 || frames * channels > kScratchBytes / 2 ||
            streamCount_ + lead + blocks * 441 + 2 > kStreamQueueSamples ||
            PcmResampler::ProcessPlanar(&inResampler_, pcm, totalSamples * 2, 44100, channels, scratch,
                                        &bytes, 32000, channels) != 0) {
            return Refuse(totalSamples, channels);
        }
        source = scratch;
        n = bytes / 2 / channels;
    }
    // Never past the queues: what is queued plus this call, and what is owed plus any priming.
    if (inCount_ + n > kQueueSamples || outCount_ + n + blockLength_ > kQueueSamples) {
        return Refuse(totalSamples, channels);
    }
    if (!primed_) {
        for (int c = 0; c < channels; ++c)
            std::fill_n(converted ? streamQueue_[c] : outQueue_[c], lead, int16_t{0});
        (converted ? streamCount_ : outCount_) = lead;
        primed_ = true;
    }
    for (int c = 0; c < channels; ++c) {
        std::memcpy(inQueue_[c] + inCount_, source + c * n, sizeof(int16_t) * n);
    }
    inCount_ += n;
    RunBlocks(channels);
    if (converted) {
        ConvertToStreamRate(channels);
        TakeFromQueue(streamQueue_, streamCount_, pcm, perChannel, channels);
    } else {
        TakeFromQueue(outQueue_, outCount_, pcm, n, channels);
    }
    return 0;
}
