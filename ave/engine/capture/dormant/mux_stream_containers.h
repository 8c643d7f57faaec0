// What the muxer keeps for the streaming and other containers (FLV, MKV, TS, HLS, OGG) that
// the engine never records into: their parameter ranges and stream settings. Opening one fails
// as "output failed" (see CMuxOutput::OpenOutput); these only keep their requests well-formed.
#pragma once

namespace VAV {

// Fragment length (s) a start request keeps: HLS 2..60, the others 0..10.
int ClampFragmentSeconds(int muxType, int seconds);
// Audio format of a TS stream: 0..2, anything else 0.
int ClampTsAudioFormat(int format);
// Whether the fragment length travels with the start command (MP4 and HLS).
bool CarriesFragmentSeconds(int muxType);
// Time-base denominator of the streaming containers (TS and HLS 90 kHz, OGG 48 kHz); 0 for
// another container.
int StreamContainerTimeBaseDen(int muxType);
// Containers that carry Opus whatever the codec asked for (MKV, OGG).
bool ContainerTakesOpus(int muxType);

}  // namespace VAV
