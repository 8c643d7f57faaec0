// Picks the encoder for a codec id. Kept apart from the encoder base so that the base does not
// depend on every concrete encoder.
#pragma once

#include <memory>

#include "ave/engine/capture/audio_encoder.h"

namespace VAV {

// codec 0 HE-AAC, 1 AAC-LC, 5 MP3; null for any other id.
std::unique_ptr<CAudioEncoder> CreateAudioEncoder(int codecId);

}  // namespace VAV
