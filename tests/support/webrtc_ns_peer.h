// WebRTC's noise suppressor (Debian's libwebrtc-audio-processing, AudioProcessing at level
// kHigh) as a peer for quality tests and benchmarks: 10 ms mono blocks at 8, 16 or 32 kHz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qeptest {

class WebRtcNsPeer {
public:
    explicit WebRtcNsPeer(int rate);
    ~WebRtcNsPeer();
    WebRtcNsPeer(const WebRtcNsPeer&) = delete;
    WebRtcNsPeer& operator=(const WebRtcNsPeer&) = delete;

    // One block of block() samples; in and out may be the same buffer.
    void Block(const int16_t* in, int16_t* out);
    // Whole blocks of `in`; a trailing partial block is dropped.
    std::vector<int16_t> Run(const std::vector<int16_t>& in);
    size_t block() const { return block_; }

private:
    struct Impl;
    size_t block_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qeptest
