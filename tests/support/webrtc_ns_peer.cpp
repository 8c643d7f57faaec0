/*
 * Passes mono audio through WebRTC's noise suppressor in 10 ms blocks. Run cuts its input into
 * blocks, and Block copies each one through a single reused frame. The same processing object
 * serves every block, so its state carries over and blocks must come in stream order.
 */
#include "tests/support/webrtc_ns_peer.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstring>

namespace qeptest {

struct WebRtcNsPeer::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm{webrtc::AudioProcessing::Create()};
    webrtc::AudioFrame frame;
};

WebRtcNsPeer::WebRtcNsPeer(int rate) : block_(static_cast<size_t>(rate / 100)), impl_(new Impl)
{
    impl_->apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    impl_->apm->noise_suppression()->Enable(true);
}

// Defaulted here because unique_ptr can delete Impl only where the type is complete.
WebRtcNsPeer::~WebRtcNsPeer() = default;

void WebRtcNsPeer::Block(const int16_t* in, int16_t* out)
{
    webrtc::AudioFrame& f = impl_->frame;
    // ProcessStream may rewrite the frame's fields; set them for every block.
    f.sample_rate_hz_ = static_cast<int>(block_ * 100);
    f.num_channels_ = 1;
    f.samples_per_channel_ = block_;
    std::memcpy(f.data_, in, block_ * sizeof(int16_t));
    impl_->apm->ProcessStream(&f);
    std::memcpy(out, f.data_, block_ * sizeof(int16_t));
}

std::vector<int16_t> WebRtcNsPeer::Run(const std::vector<int16_t>& in)
{
    // Integer division rounds down to whole blocks: at 16 kHz, 1000 samples give 960.
    std::vector<int16_t> out(in.size() / block_ * block_);
    for (size_t pos = 0; pos + block_ <= in.size(); pos += block_) {
        Block(in.data() + pos, out.data() + pos);
    }
    return out;
}

}  // namespace qeptest
