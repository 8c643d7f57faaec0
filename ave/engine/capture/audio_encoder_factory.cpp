/*
 * Maps a codec id to a new, still unopened encoder, which the caller owns and must set up with
 * Init before use.
 */
#include "ave/engine/capture/audio_encoder_factory.h"

#include <new>

#include "ave/engine/capture/aac_encoder.h"
#include "ave/engine/capture/mp3_encoder.h"
#include "ave/framework/ave_log.h"

namespace VAV {

// AAC variants share one class and differ by object type, 5 or 2. A failed allocation also returns
// null, but without the error log that an unknown id gets.
std::unique_ptr<CAudioEncoder> CreateAudioEncoder(int codecId)
{
    AveLog("[INFO] AudioEncoder --- Create audio encoder:%d.\n", codecId);
    switch (codecId) {
        case kAudioCodecHeAac: return std::unique_ptr<CAudioEncoder>(new (std::nothrow) CAACEncoder(5));
        case kAudioCodecAacLc: return std::unique_ptr<CAudioEncoder>(new (std::nothrow) CAACEncoder(2));
        case kAudioCodecMp3: return std::unique_ptr<CAudioEncoder>(new (std::nothrow) CMp3Encoder());
        default:
            AveLog("[ERROR] AudioEncoder --- Create audio encoder failed:%d.\n", codecId);
            return nullptr;
    }
}

}  // namespace VAV
