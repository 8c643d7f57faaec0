// Audio dump: three frame pools filled on the capture thread, written to WAV files by the
// dump's own thread.
#include "ave/engine/capture/dormant/audio_dump.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ave/framework/ave_log.h"

namespace VAV {

namespace {

constexpr int kConvertSamples = 8192;  // a 1920-sample frame converted up to three times its rate
// Equals 1920 samples of 16 bits, for example 20 ms of 48 kHz stereo; Queue refuses larger frames.
constexpr int kMaxFrameBytes = 3840;
constexpr uint32_t kResetMark = 1;  // frame flag: speech enhancement was reset before this frame

// Writes the low byte first whatever the machine's byte order: 16000 in four bytes becomes 80 3E
// 00 00 in hex.
void PutLe(uint8_t* at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A canonical 44-byte PCM WAV header for `dataBytes` of 16-bit samples.
void WavHeader(uint8_t* h, int rate, int channels, uint32_t dataBytes)
{
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file, hence 44 - 8 = 36 plus the data.
    PutLe(h + 4, 36 + dataBytes, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLe(h + 16, 16, 4);
    PutLe(h + 20, 1, 2);
    PutLe(h + 22, static_cast<uint32_t>(channels), 2);
    PutLe(h + 24, static_cast<uint32_t>(rate), 4);
    PutLe(h + 28, static_cast<uint32_t>(rate * channels * 2), 4);
    PutLe(h + 32, static_cast<uint32_t>(channels * 2), 2);
    PutLe(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    PutLe(h + 40, dataBytes, 4);
}

}  // namespace

const char* AudioDump::FileName(Stream stream)
{
    static const char* const kNames[kStreams] = {"prep_raw_input.wav", "prep_far_end.wav", "prep_output.wav"};
    return kNames[stream];
}

AudioDump::AudioDump()
{
    sem_init(&wake_, 0, 0);
    for (FramePool& pool : pools_) pool.Configure(0, 1, -1, kMaxQueuedFrames, true);
    for (File& file : files_) PcmResampler::Reset(&file.resampler);
}

AudioDump::~AudioDump()
{
    Stop();
    for (FramePool& pool : pools_) pool.Destroy();
    sem_destroy(&wake_);
}

// Opens the files, then starts the thread, and only then lets Queue accept frames. Any failure
// closes what was opened, frees the conversion buffer and returns -1, as does a call while the
// dump is running.
int AudioDump::Start(const char* directory)
{
    if (directory == nullptr || running_.load()) return -1;
    convert_.reset(new (std::nothrow) int16_t[kConvertSamples]);
    if (convert_ == nullptr) return -1;
    for (int s = 0; s < kStreams; ++s) {
        File& file = files_[s];
        const std::string path = std::string(directory) + "/" + FileName(static_cast<Stream>(s));
        file.fp = std::fopen(path.c_str(), "wb");
        if (file.fp == nullptr) {
            AveLog("[ERROR] audio dump -- cannot open %s\n", path.c_str());
            // Files not opened have a null pointer, which Close skips.
            for (File& opened : files_) Close(opened);
            convert_.reset();
            return -1;
        }
        // A rate of 0 marks a file that has no header yet; its first frame sets the format.
        file.rate = file.channels = 0;
        file.dataBytes = 0;
        file.frames = 0;
        PcmResampler::Reset(&file.resampler);
    }
    resetMarker_ = false;
    running_ = true;
    // Unnamed, as the engine's unnamed threads are.
    if (StartNamedThread(&thread_, Delegate<>::Bind(this, &AudioDump::WriterLoop), nullptr) != 0) {
        running_ = false;
        for (File& file : files_) Close(file);
        convert_.reset();
        return -1;
    }
    enabled_.store(true, std::memory_order_release);
    AveLog("[INFO] audio dump -- started in %s\n", directory);
    return 0;
}

// The order matters: intake is shut first, then the writer is woken to empty the queues and
// joined, and only then are the files closed, since the writer uses them without a lock. A
// repeated call finds nothing left to do.
void AudioDump::Stop()
{
    {
        // Taking the lock waits for a Queue call in progress, so no frame is added once this block
        // is left.
        std::lock_guard<std::mutex> lock(queueMutex_);
        enabled_.store(false, std::memory_order_relaxed);
    }
    if (running_.exchange(false)) {
        sem_post(&wake_);
        thread_.Join();
    }
    for (FramePool& pool : pools_) pool.RecycleAll();
    for (File& file : files_) Close(file);
    convert_.reset();
}

// Copies the PCM, so the caller may reuse its buffer at once, and leaves file access to the
// writer. A frame is dropped without a log when the dump is off, the arguments are out of range or
// the pool has no free frame.
void AudioDump::Queue(Stream stream, const int16_t* pcm, int bytes, int rate, int channels)
{
    if (!enabled_.load(std::memory_order_relaxed)) return;
    if (pcm == nullptr || bytes <= 0 || bytes > kMaxFrameBytes || rate <= 0 || channels < 1 || channels > 2) {
        return;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Checked again under the lock, because Stop may have switched the dump off since the first
    // check, which merely saves the lock when off.
    if (!enabled_.load(std::memory_order_relaxed)) return;
    FramePool& pool = pools_[stream];
    CDataBufferImpl* frame = pool.GetFree();
    if (frame == nullptr) return;
    if (frame->ReserveMemory(bytes) != 0) {
        pool.Recycle(frame);
        return;
    }
    std::memcpy(frame->plane[0], pcm, static_cast<size_t>(bytes));
    frame->planeLength[0] = bytes;
    frame->format.sampleRate = rate;
    frame->format.channels = channels;
    // Only the output stream carries the mark, as the log gives the position in that file. The
    // plain load avoids an atomic exchange on each frame, and the exchange makes sure one reset
    // marks one frame.
    if (stream == kOutput && resetMarker_.load(std::memory_order_relaxed) && resetMarker_.exchange(false)) {
        frame->flags |= kResetMark;
    }
    pool.Enqueue(frame);
    sem_post(&wake_);
}

int AudioDump::WriterLoop()
{
    for (;;) {
        // Retries when a signal interrupts the wait.
        while (sem_wait(&wake_) != 0) {}
        // Read before draining, so that a stop arriving during the pass leads to another round
        // instead of an early exit.
        const bool running = running_.load();
        Drain();
        if (!running) break;
    }
    Drain();  // what came in while the last pass ran
    return 0;
}

// Empties every queue on each wake-up, so later posts for frames already written simply find
// nothing.
void AudioDump::Drain()
{
    for (int s = 0; s < kStreams; ++s) {
        while (CDataBufferImpl* frame = pools_[s].Dequeue()) {
            Write(static_cast<Stream>(s), frame);
            pools_[s].Recycle(frame);
        }
    }
}

// The first frame fixes the file's rate and channel count, because a WAV header can describe only
// one format. Later frames in another format are converted to it, and a failed conversion skips
// the frame.
void AudioDump::Write(Stream stream, CDataBufferImpl* frame)
{
    File& file = files_[stream];
    if (file.fp == nullptr) return;
    const int rate = frame->format.sampleRate;
    const int channels = frame->format.channels;
    if (file.rate == 0) {
        file.rate = rate;
        file.channels = channels;
        uint8_t header[44];
        // Holds the place with a data size of 0 until Close knows the real one.
        WavHeader(header, rate, channels, 0);
        std::fwrite(header, 1, sizeof(header), file.fp);
    }
    if ((frame->flags & kResetMark) != 0) {
        // The position comes from the bytes written so far: 64000 bytes in 16 kHz mono are 32000
        // samples, or 2000 ms.
        AveLog("[INFO] audio dump -- speech enhance reset at %lld ms of output\n",
               static_cast<long long>(file.dataBytes / 2 / file.channels * 1000LL / file.rate));
    }
    const int16_t* pcm = reinterpret_cast<const int16_t*>(frame->plane[0]);
    int bytes = frame->planeLength[0];
    if (rate != file.rate || channels != file.channels) {
        // Goes in as the buffer's capacity, 16384 bytes, and comes back as the number of bytes
        // produced.
        int outBytes = static_cast<int>(sizeof(int16_t)) * kConvertSamples;
        if (PcmResampler::Process(&file.resampler, pcm, bytes, rate, channels, convert_.get(), &outBytes,
                                  file.rate, file.channels) != 0) {
            return;
        }
        pcm = convert_.get();
        bytes = outBytes;
    }
    // Only blocks written in full count towards the size in the header.
    if (bytes > 0 && std::fwrite(pcm, 1, static_cast<size_t>(bytes), file.fp) == static_cast<size_t>(bytes)) {
        file.dataBytes += static_cast<uint32_t>(bytes);
    }
    ++file.frames;
}

// Goes back to the start and overwrites the placeholder header. A file that got no frame is
// described as 16000 Hz mono with no data.
void AudioDump::Close(File& file)
{
    if (file.fp == nullptr) return;
    // The header's sizes, now that they are known (an empty file gets a valid empty header).
    uint8_t header[44];
    WavHeader(header, file.rate > 0 ? file.rate : 16000, file.channels > 0 ? file.channels : 1,
              file.dataBytes);
    if (std::fseek(file.fp, 0, SEEK_SET) == 0) std::fwrite(header, 1, sizeof(header), file.fp);
    std::fclose(file.fp);
    file.fp = nullptr;
}

}  // namespace VAV
