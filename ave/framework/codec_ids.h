// Codec ids carried in frames and format records.
#pragma once

namespace VAV {

constexpr int kCodecPcmS16 = 4097;  // signed 16-bit interleaved PCM
constexpr int kCodecAac = 4099;     // raw access units; configuration = AudioSpecificConfig
constexpr int kCodecOpus = 4106;    // samples per frame = rate / 50
constexpr int kCodecMp3 = 4107;

}  // namespace VAV
