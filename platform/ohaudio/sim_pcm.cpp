/*
 * Turns WAV files into 16-bit interleaved clips, converts clips to the channel count and rate a
 * reader asks for, and writes 16-bit WAV files. LoadWav reduces each supported sample format to
 * int16 and hands the result to a PcmClip. PcmClip::At then runs ConvertChannels and ConvertRate
 * on first request and keeps the result under a mutex. WavWriter works apart from the clips: Open
 * must succeed before Append, which rewrites the header sizes each time.
 */
#include "platform/ohaudio/sim_pcm.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

namespace ohsim {

namespace {

// Built byte by byte, so the pointer needs no alignment, which matters because WAV fields and
// samples can start at any offset in the file buffer.
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Saturates before rounding: lround of a value beyond long's range is undefined (it gives the
// most negative value here, flipping a loud sample's sign).
int16_t Clamp16(double v)
{
    // NaN needs its own test because both range comparisons are false for it and it would reach
    // lround.
    if (std::isnan(v)) return 0;
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<int16_t>(std::lround(v));
}

// Reads one sample of `bits` from little-endian bytes as a 16-bit value.
int16_t DecodeSample(const uint8_t* p, int bits, bool isFloat)
{
    if (isFloat) {
        float f;
        std::memcpy(&f, p, sizeof f);
        // Infinities and NaN become silence instead of a full-scale click. For finite values 0.5
        // gives 16384, while 1.0 gives 32768 and is held at 32767.
        if (!std::isfinite(f)) return 0;
        return Clamp16(static_cast<double>(f) * 32768.0);
    }
    // 8-bit WAV samples are unsigned around 128, so 0 becomes -32768 and 255 becomes 32512. Wider
    // formats keep their top 16 bits and drop the rest without rounding. The default case is
    // 32-bit, as LoadWav lets no other size through.
    switch (bits) {
        case 8: return static_cast<int16_t>((static_cast<int>(p[0]) - 128) * 256);
        case 16: return static_cast<int16_t>(Le16(p));
        case 24: return static_cast<int16_t>(Le16(p + 1));
        default: return static_cast<int16_t>(Le16(p + 2));
    }
}

constexpr double kPi = 3.14159265358979323846;

double Sinc(double x)
{
    // The limit at 0 is 1; the formula itself would divide zero by zero there.
    return x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
}

// Blackman window over [-1, 1].
double Window(double u)
{
    // The formula runs from 0 at the edges to 0.42 + 0.5 + 0.08 = 1 in the middle, but it is
    // periodic and would rise again outside, hence the cut.
    if (u <= -1.0 || u >= 1.0) return 0.0;
    double a = kPi * (u + 1.0);
    return 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
}

}  // namespace

PcmClip::PcmClip(Samples samples, int rate, int channels)
    : original_(std::make_shared<const Samples>(std::move(samples))), rate_(rate), channels_(channels)
{}

// The original is returned without locking because it never changes after construction. Other
// formats are converted with the lock held, so a second thread asking meanwhile waits and then
// finds the cached copy. Entries stay for the life of the clip.
std::shared_ptr<const Samples> PcmClip::At(int rate, int channels) const
{
    if (rate == rate_ && channels == channels_) return original_;
    std::lock_guard<std::mutex> lock(mutex_);
    auto key = std::make_pair(rate, channels);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    // Channels are converted first, so the rate converter must be told the new channel count, not
    // the clip's own.
    Samples converted = ConvertRate(ConvertChannels(*original_, channels_, channels), channels, rate_, rate);
    auto shared = std::make_shared<const Samples>(std::move(converted));
    cache_[key] = shared;
    return shared;
}

std::shared_ptr<PcmClip> LoadWav(const std::string& path, std::string* why)
{
    auto fail = [&](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return std::shared_ptr<PcmClip>();
    };
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(std::strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    const bool readError = std::ferror(f) != 0;
    // Saved before fclose, which may overwrite errno.
    const int readErrno = errno;
    std::fclose(f);
    if (readError) return fail(std::string("read error: ") + std::strerror(readErrno));
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return fail("not a RIFF WAVE file");

    int format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    const uint8_t* data = nullptr;
    size_t dataBytes = 0;
    size_t pos = 12;
    // The loop needs a whole 8-byte chunk header, which also keeps `avail` from going below zero.
    while (pos + 8 <= bytes.size()) {
        const uint8_t* chunk = bytes.data() + pos;
        size_t size = Le32(chunk + 4);
        size_t avail = bytes.size() - pos - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && size <= avail) {
            format = Le16(chunk + 8);
            channels = Le16(chunk + 10);
            rate = Le32(chunk + 12);
            bits = Le16(chunk + 22);
            // In the extensible layout, marked 0xFFFE, the real format code is the first two bytes
            // of the sub-format field at body offset 24, so the body must hold at least 26 bytes.
            if (format == 0xFFFE && size >= 26) format = Le16(chunk + 8 + 24);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataBytes = std::min(size, avail);  // tolerate a truncated last chunk
            // Parsing ends at the data chunk, so a fmt chunk must come before it; otherwise format
            // stays 0 and the file is refused.
            break;
        }
        // RIFF chunks are padded to an even length: a 5-byte body moves on by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    bool isFloat = format == 3 && bits == 32;
    bool isInt = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (!data) return fail("no data chunk");
    if (!isFloat && !isInt)
        return fail("unsupported sample format " + std::to_string(format) + " with " + std::to_string(bits) +
                    " bits");
    if (channels < 1 || channels > 16) return fail(std::to_string(channels) + " channels (1 to 16 work)");
    if (rate < 1000 || rate > 768000)
        return fail("rate " + std::to_string(rate) + " Hz (1000 to 768000 work)");

    size_t sampleBytes = static_cast<size_t>(bits / 8);
    // Division drops an incomplete last frame: 10 bytes of 16-bit stereo give 2 frames. No data
    // bytes give a valid, empty clip.
    size_t frames = dataBytes / (sampleBytes * static_cast<size_t>(channels));
    Samples samples(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = DecodeSample(data + i * sampleBytes, bits, isFloat);
    return std::make_shared<PcmClip>(std::move(samples), static_cast<int>(rate), channels);
}

Samples ConvertChannels(const Samples& in, int inChannels, int outChannels)
{
    if (inChannels == outChannels) return in;
    size_t frames = in.size() / static_cast<size_t>(inChannels);
    Samples out(frames * static_cast<size_t>(outChannels));
    for (size_t f = 0; f < frames; ++f) {
        const int16_t* src = &in[f * static_cast<size_t>(inChannels)];
        int16_t* dst = &out[f * static_cast<size_t>(outChannels)];
        if (outChannels == 1) {
            long sum = 0;
            for (int c = 0; c < inChannels; ++c) sum += src[c];
            // The mean always fits in 16 bits and is truncated toward zero: 100 and -103 give -1.
            dst[0] = static_cast<int16_t>(sum / inChannels);
        } else {
            // Stereo to four channels repeats left, right, left, right. Six channels to stereo
            // keeps the first two and drops the others.
            for (int c = 0; c < outChannels; ++c) dst[c] = src[c % inChannels];
        }
    }
    return out;
}

Samples ConvertRate(const Samples& in, int channels, int inRate, int outRate)
{
    if (inRate == outRate || in.empty()) return in;
    const long inFrames = static_cast<long>(in.size() / static_cast<size_t>(channels));
    // The product is taken in 64 bits and the result rounded down: 1001 frames from 48000 to 44100
    // Hz give 919.
    const long outFrames = static_cast<long>((static_cast<int64_t>(inFrames) * outRate) / inRate);
    // Cut-off just under the lower Nyquist frequency, 16 zero crossings each side.
    const double cutoff = 0.94 * std::min(1.0, static_cast<double>(outRate) / inRate);
    const int zeroCrossings = 16;
    // A lower cut-off stretches the sinc, so more taps are needed for the same crossings. From
    // 44100 to 48000 Hz the cut-off is 0.94 and half is 18; from 48000 to 16000 Hz half is 52.
    const int half = static_cast<int>(std::ceil(zeroCrossings / cutoff));

    // Output n sits at input position n * inRate / outRate = i + phase / outRate.
    const int64_t g = std::gcd(static_cast<int64_t>(inRate), static_cast<int64_t>(outRate));
    // Output positions repeat after this many fractions. 44100 to 48000 Hz has a gcd of 300 and so
    // 160 phases, whose kernels are worked out once. Above 4096 phases, each output frame computes
    // its own kernel to keep memory small.
    const int64_t phases = outRate / g;
    const bool table = phases <= 4096;
    const int taps = 2 * half;
    auto kernel = [&](double frac, double* h) {
        // Taps for input samples i - half + 1 .. i + half.
        double sum = 0.0;
        for (int t = 0; t < taps; ++t) {
            // Distance from the output position to the tap's input sample. It never exceeds `half`
            // in size, so dividing by half + 1 keeps the outermost taps inside the window.
            double x = frac - (t - half + 1);
            h[t] = cutoff * Sinc(cutoff * x) * Window(x / (half + 1));
            sum += h[t];
        }
        for (int t = 0; t < taps; ++t) h[t] /= sum;  // unity gain at DC
    };
    std::vector<double> bank;
    if (table) {
        bank.resize(static_cast<size_t>(phases * taps));
        for (int64_t p = 0; p < phases; ++p)
            kernel(static_cast<double>(p * g) / outRate, &bank[static_cast<size_t>(p * taps)]);
    }
    std::vector<double> scratch(static_cast<size_t>(taps));

    Samples out(static_cast<size_t>(outFrames) * static_cast<size_t>(channels));
    for (long n = 0; n < outFrames; ++n) {
        // Integer arithmetic keeps the position exact however long the clip is. From 44100 to
        // 48000 Hz, n = 2 gives 88200: input frame 1, remainder 40200, table row 134.
        int64_t pos = static_cast<int64_t>(n) * inRate;
        long i = static_cast<long>(pos / outRate);
        int64_t rem = pos % outRate;
        const double* h;
        if (table) {
            h = &bank[static_cast<size_t>((rem / g) * taps)];
        } else {
            kernel(static_cast<double>(rem) / outRate, scratch.data());
            h = scratch.data();
        }
        for (int c = 0; c < channels; ++c) {
            double acc = 0.0;
            for (int t = 0; t < taps; ++t) {
                long k = i - half + 1 + t;
                // Samples beyond either end count as zero, and the kernel is not rescaled for
                // them, so the edges blend into silence.
                if (k < 0 || k >= inFrames) continue;
                acc += h[t] *
                       in[static_cast<size_t>(k) * static_cast<size_t>(channels) + static_cast<size_t>(c)];
            }
            out[static_cast<size_t>(n) * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                Clamp16(acc);
        }
    }
    return out;
}

WavWriter::~WavWriter()
{
    Close();
}

bool WavWriter::Open(const std::string& path, int rate, int channels)
{
    Close();
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return false;
    rate_ = rate;
    channels_ = channels;
    dataBytes_ = 0;
    uint8_t h[44] = {};
    std::memcpy(h, "RIFF", 4);
    // The RIFF size covers all but the first 8 bytes, so an empty file of 44 bytes says 36. The
    // data size starts at 0, and Append updates both.
    Put32(h + 4, 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, 1);
    Put16(h + 22, static_cast<uint16_t>(channels));
    Put32(h + 24, static_cast<uint32_t>(rate));
    Put32(h + 28, static_cast<uint32_t>(rate * channels * 2));
    Put16(h + 32, static_cast<uint16_t>(channels * 2));
    Put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, 0);
    // Flushing here makes a write error show up in Open instead of at a later Append.
    if (std::fwrite(h, 1, sizeof h, file_) != sizeof h || std::fflush(file_) != 0) {
        const int error = errno;  // for the caller's report, whatever closing does
        Close();
        errno = error;
        return false;
    }
    return true;
}

bool WavWriter::Append(const void* data, size_t bytes)
{
    if (!file_) return false;
    if (std::fwrite(data, 1, bytes, file_) != bytes) return false;
    dataBytes_ += bytes;
    // Capped so that adding 36 cannot wrap the 32-bit field. After 9600 bytes, offset 4 holds 9636
    // and offset 40 holds 9600.
    uint32_t data32 = static_cast<uint32_t>(std::min<uint64_t>(dataBytes_, 0xFFFFFFFFu - 36));
    uint8_t v[4];
    Put32(v, data32 + 36);
    std::fseek(file_, 4, SEEK_SET);
    std::fwrite(v, 1, 4, file_);
    Put32(v, data32);
    std::fseek(file_, 40, SEEK_SET);
    std::fwrite(v, 1, 4, file_);
    // Back to the end, or the next Append would write its samples over the header and the start of
    // the data.
    std::fseek(file_, 0, SEEK_END);
    return std::fflush(file_) == 0;
}

// Clearing the pointer makes repeated calls harmless, which Open and the destructor rely on.
void WavWriter::Close()
{
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

}  // namespace ohsim
