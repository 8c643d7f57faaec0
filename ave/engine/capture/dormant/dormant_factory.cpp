// The one place the dormant parts are made: each factory of dormant_hooks.h makes its part
// without throwing (the engine is made so, and goes on without a part it could not have).
#include <new>

#include "ave/engine/capture/dormant/audio_dump.h"
#include "ave/engine/capture/dormant/external_processor.h"
#include "ave/engine/capture/dormant/media_side_info.h"
#include "ave/engine/capture/dormant/ntp_offset_tracker.h"
#include "ave/engine/capture/dormant/voice_changer_external.h"
#include "ave/engine/capture/dormant_hooks.h"

namespace VAV {

// Creates each part with a non-throwing new, so a failed allocation comes back as an empty pointer
// that the caller must test. Ownership goes to the caller with the returned pointer, and the
// tracker has its own deleter, defined here where the full type is known. Most factories only
// construct; the external processor is also wired to its result delegate and tracker before it is
// handed out.
void NtpTrackerDelete::operator()(NtpOffsetTracker* tracker) const
{
    delete tracker;
}

std::unique_ptr<AudioDumpHook> MakeAudioDump()
{
    return std::unique_ptr<AudioDumpHook>(new (std::nothrow) AudioDump());
}

NtpTrackerPtr MakeNtpTracker(const char* module, int index)
{
    return NtpTrackerPtr(new (std::nothrow) NtpOffsetTracker(module, index));
}

std::unique_ptr<ExternalProcessorHook> MakeExternalProcessor(ExternalProcessDelegate process,
                                                             const ExternalProcessorConfig& config,
                                                             const char* name, ExternalResultDelegate result,
                                                             NtpOffsetTracker* ntp)
{
    std::unique_ptr<CExternalProcessor> processor(new (std::nothrow)
                                                      CExternalProcessor(0, process, config, name));
    // Has to come before the two setters, which need an object. A bound result delegate later
    // makes the processor deliver through it instead of the caller's buffer.
    if (processor == nullptr) return nullptr;
    processor->SetResultDelegate(result);
    processor->SetNtpTracker(ntp);
    return processor;
}

std::unique_ptr<VoiceChangerWorkerHook> MakeVoiceChangerWorker()
{
    return std::unique_ptr<VoiceChangerWorkerHook>(new (std::nothrow) VoiceChangerExternal());
}

std::unique_ptr<SideInfoHook> MakeSideInfoSender()
{
    return std::unique_ptr<SideInfoHook>(new (std::nothrow) CMediaSideInfoSender());
}

}  // namespace VAV
