// Decoding for the C interface tests, kept apart: the media kit and the log reader of the
// interface tests both name a file reader ReadFileBytes.
#include <string>

#include "tests/support/media.h"

namespace qeptest {

// Seconds of audio a whole file decodes to; -1 when it does not decode.
double DecodedSeconds(const std::string& path)
{
    const DecodedAudio decoded = DecodeFile(path);
    return decoded.ok ? decoded.Seconds() : -1.0;
}

}  // namespace qeptest
