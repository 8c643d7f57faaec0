// The gain-control stage of the capture chain: holder A, the adaptive gain control whose
// microphone level is kept across starts in the native configuration (with its optional target
// override, faded in over one frame), and holder B, the fixed digital gain that carries capture
// volumes above unity. Its switches come with each frame's settings (prep_settings.h).
#pragma once

#include <cstdint>

#include "ave/engine/capture/prep_settings.h"
#include "ave/engine/gain/agc_holder.h"

namespace VAV {

class PrepGainControl {
public:
    // Where the microphone level is kept: the capture API and external-capture flag.
    void SetNativeKey(int captureApi, int extCapture)
    {
        captureApi_ = captureApi;
        extCapture_ = extCapture;
    }
    // Reads the kept microphone level.
    void ReadNativeMicLevel();
    // Sets holder A up for `rate` from the kept level, then the override targets of `s` when on. The
    // lines are the caller's logs: the failure (takes the rate) and the override (old digital, new
    // digital, old analog, new analog).
    void InitAdaptive(int rate, const PrepSettings& s, const char* errorLine, const char* overrideLine);
    // Sets holder B up for `rate`, keeping its configuration or (keepConfig false) the default
    // one; `errorLine` is logged on failure.
    void InitFixed(int rate, bool keepConfig, const char* errorLine);

    // Holder A on the planar frame (n per channel) when gain control is on; a new override
    // setting is applied first, fading from the old setting's result.
    void Process(int16_t* work, int n, int channels, const PrepSettings& s, int rate);
    // Capture volume in Q13: below unity the samples are scaled, above it holder B raises them
    // by the compression gain last set.
    void ApplyCaptureVolume(int16_t* samples, int total, int channels, const PrepSettings& s, int rate);

    const AgcHolder& Adaptive() const { return agcA_; }

private:
    void ApplyTargetOverride(const char* line, int rate, const PrepSettings& s);

    static constexpr int kMaxFrameSamples = 1920;

    AgcHolder agcA_;
    AgcHolder agcB_;
    int32_t nativeMicLevel_ = -1;
    int32_t analyserStartLevel_ = -1;
    int32_t lastStoredMicLevel_ = -1;
    int32_t fixedAgcRate_ = 0;  // rate holder B was last set up for (or tried)
    int32_t captureApi_ = 1;
    int32_t extCapture_ = 0;
    // The override and compression-gain requests carried out.
    uint32_t targetOverrideDone_ = 0;
    uint32_t compressionGainDone_ = 0;
};

}  // namespace VAV
