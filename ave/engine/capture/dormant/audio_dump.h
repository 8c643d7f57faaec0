// The pre-processing module's audio dump: what the capture chain takes in (raw capture), its
// far-end input and what it gives out, each as a 16-bit WAV file in one directory, for tuning
// and fault analysis. Disabled at construction; nothing in the shipped configuration starts it.
//
// The capture thread (and the far-end pin) only copy frames into three bounded frame pools; the
// dump's own thread ("no_name_thread") writes them, so a slow disk never holds capture up. A
// full pool takes over its oldest frame. Each file keeps the format of its first frame; later
// frames of another format are converted to it, so the three files stay aligned in time.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "ave/engine/capture/dormant_hooks.h"
#include "ave/framework/frame_pool.h"
#include "ave/framework/named_thread.h"
#include "ave/framework/pcm/pcm_resampler.h"

namespace VAV {

class AudioDump final : public AudioDumpHook {
public:
    static constexpr int kMaxQueuedFrames = 200;  // per stream: 2 s of 10 ms frames
    // File names inside the directory, by stream.
    static const char* FileName(Stream stream);

    AudioDump();
    ~AudioDump() override;
    AudioDump(const AudioDump&) = delete;
    AudioDump& operator=(const AudioDump&) = delete;

    // Opens the three files in `directory` (truncating) and starts the writer. 0; -1 when it
    // runs already, a file cannot be opened or the thread cannot start (nothing is left open).
    int Start(const char* directory) override;
    // Disables the dump, lets the writer write what is queued, joins it, recycles the pools,
    // completes and closes the files and frees the conversion buffer. Safe when not started.
    void Stop() override;
    bool Enabled() const override { return enabled_.load(std::memory_order_relaxed); }

    // Capture thread or far-end pin: queues a copy of interleaved 16-bit PCM. Nothing when
    // disabled or the frame is empty or malformed.
    void Queue(Stream stream, const int16_t* pcm, int bytes, int rate, int channels) override;
    // A speech-enhancement reset happened here: the next output frame carries the mark, and the
    // writer logs it with that frame's position in the output file.
    void MarkReset() override { resetMarker_.store(true, std::memory_order_relaxed); }

    // Frames written so far per stream (tests, statistics).
    int64_t FramesWritten(Stream stream) const { return files_[stream].frames.load(); }

private:
    struct File {
        FILE* fp = nullptr;
        int rate = 0;
        int channels = 0;
        uint32_t dataBytes = 0;
        PcmResampler resampler{};
        std::atomic<int64_t> frames{0};
    };

    int WriterLoop();
    // Writes every queued frame.
    void Drain();
    void Write(Stream stream, CDataBufferImpl* frame);
    void Close(File& file);

    std::atomic<bool> enabled_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> resetMarker_{false};
    std::mutex queueMutex_;  // Queue against Stop: no frame is half-queued when the pools go
    FramePool pools_[kStreams];
    File files_[kStreams];
    sem_t wake_;
    NamedThread thread_;
    std::unique_ptr<int16_t[]> convert_;  // conversion output, allocated by Start
};

}  // namespace VAV
