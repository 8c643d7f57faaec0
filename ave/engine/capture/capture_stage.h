// One stage of the capture pre-processing chain, and the chain: an ordered list of stages run
// as a loop on the capture thread for every captured frame. Each stage works in place on the
// frame view below; a stage that ends the frame (it was passed on, dropped or handed off)
// returns false and sets the result the module returns. Stages are set up again through
// Configure when the capture format (or what the effects run on) changes.
#pragma once

#include <cstdint>
#include <vector>

#include "ave/framework/data_buffer.h"

namespace VAV {

struct PrepSettings;

// What a stage is set up for.
struct CaptureFormat {
    enum Scope {
        kModuleInit,     // the module's set-up (InitModule)
        kCaptureFormat,  // a new capture format record
        kEffects,        // only the effects: their channel mode changed
    };
    Scope scope = kModuleInit;
    int rate = 16000;
    int channels = 1;        // of the capture
    int effectChannels = 1;  // what the effects are set up for
};

// One captured frame on its way down the chain.
struct CaptureFrame {
    IDataBuffer* input = nullptr;  // the caller's frame (interleaved), left as it is
    intptr_t arg = 0;
    int16_t* planar = nullptr;  // planar copy of the capture, up to the speech enhancement
    int16_t* work = nullptr;    // the module's output frame payload, from the speech enhancement on
    int rate = 0;
    int samples = 0;   // per channel
    int channels = 0;  // of the signal in `work` (the effects may make a mono frame stereo)
    int total = 0;     // samples of all channels in `work`
    int latency = 0;   // of the stages run so far (ms)
    int enhanceError = 0;
    int cleanChannels = 0;  // of the frame kept before the effects
    bool skipEffects = false;
    const PrepSettings* settings = nullptr;  // what the frame runs with, from the settings stage on
    int result = 0;                          // what the module returns for the frame
};

class CaptureStage {
public:
    virtual ~CaptureStage() = default;
    // A short name for logs and tests.
    virtual const char* Name() const = 0;
    virtual void Configure(const CaptureFormat& /*format*/) {}
    // False ends the frame here (frame.result holds what the module returns).
    virtual bool Process(CaptureFrame& frame) = 0;
    // What the last processed frame gained in latency here (ms).
    virtual int LatencyMs() const { return 0; }
};

// The stages, owned by the module, in run order.
class CaptureChain {
public:
    // Replaces the list. A stage may do this while the chain runs (a dormant stage switched
    // on joins the list): the run goes on at the next position of the new list, so the list
    // must stay the same up to the stage that replaces it.
    void Assign(std::vector<CaptureStage*> stages) { stages_ = std::move(stages); }

    int Run(CaptureFrame& frame)
    {
        for (size_t i = 0; i < stages_.size(); ++i) {
            CaptureStage* stage = stages_[i];
            if (!stage->Process(frame)) break;
            frame.latency += stage->LatencyMs();
        }
        return frame.result;
    }
    void Configure(const CaptureFormat& format)
    {
        for (CaptureStage* stage : stages_) stage->Configure(format);
    }
    const std::vector<CaptureStage*>& Stages() const { return stages_; }

private:
    std::vector<CaptureStage*> stages_;
};

}  // namespace VAV
