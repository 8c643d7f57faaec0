// Routines of Debian's libwebrtc-audio-processing used as a bit-exact reference in tests and
// as a peer in benchmarks. The library installs no header for them; the records copy its
// layouts. Only test and benchmark code includes this.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// Declares gain-control and fixed-point routines for linking against the library by name. C
// linkage carries no parameter types, so a wrong signature or field would still link and then
// corrupt memory. Callers own the digital gain and voice-activity records and must initialise them
// before processing; the handle API keeps its state behind a pointer instead.
struct OracleAgcVad {
    int32_t downState[8];
    int16_t HPstate;
    int16_t counter;
    int16_t logRatio;
    int16_t meanLongTerm;
    int32_t varianceLongTerm;
    int16_t stdLongTerm;
    int16_t meanShortTerm;
    int32_t varianceShortTerm;
    int16_t stdShortTerm;
};

// Both detectors are embedded by value, so a change to OracleAgcVad moves what follows. With usual
// alignment that record takes 56 bytes, putting vadNearend at offset 144, vadFarend at 200 and the
// end at 256.
struct OracleDigitalAgc {
    int32_t capacitorSlow;
    int32_t capacitorFast;
    int32_t gain;
    int32_t gainTable[32];
    int16_t gatePrevious;
    int16_t agcMode;
    OracleAgcVad vadNearend;
    OracleAgcVad vadFarend;
};

// Passed by value to WebRtcAgc_set_config, so its size and field order are part of the call
// itself.
struct OracleAgcConfig {
    int16_t targetLevelDbfs;
    int16_t compressionGaindB;
    uint8_t limiterEnable;
};

int32_t WebRtcAgc_CalculateGainTable(int32_t* gainTable, int16_t compressionGaindB, int16_t targetLevelDbfs,
                                     uint8_t limiterEnable, int16_t analogTarget);
int32_t WebRtcAgc_InitDigital(OracleDigitalAgc* digital, int16_t agcMode);
int32_t WebRtcAgc_ProcessDigital(OracleDigitalAgc* digital, const int16_t* const* in, size_t bands,
                                 int16_t* const* out, uint32_t fs, int16_t lowLevelSignal);
void WebRtcAgc_InitVad(OracleAgcVad* vad);
int16_t WebRtcAgc_ProcessVad(OracleAgcVad* vad, const int16_t* in, size_t samples);

// The whole legacy gain control (handle API).
void* WebRtcAgc_Create();
void WebRtcAgc_Free(void* agc);
// Comes after Create and before set_config or Process on the same handle; Free ends the handle's
// life.
int WebRtcAgc_Init(void* agc, int32_t minLevel, int32_t maxLevel, int16_t agcMode, uint32_t fs);
int WebRtcAgc_set_config(void* agc, OracleAgcConfig config);
int WebRtcAgc_VirtualMic(void* agc, int16_t* const* inMic, size_t bands, size_t samples, int32_t micLevelIn,
                         int32_t* micLevelOut);
int WebRtcAgc_Process(void* agc, const int16_t* const* inNear, size_t bands, size_t samples,
                      int16_t* const* out, int32_t inMicLevel, int32_t* outMicLevel, int16_t echo,
                      uint8_t* saturationWarning);

int32_t WebRtcSpl_DivW32W16(int32_t num, int16_t den);
int16_t WebRtcSpl_DivW32W16ResW16(int32_t num, int16_t den);
int32_t WebRtcSpl_DotProductWithScale(const int16_t* a, const int16_t* b, size_t length, int scaling);
// `state` holds the filter's memory between calls, so each stream needs its own array, kept from
// block to block.
void WebRtcSpl_DownsampleBy2(const int16_t* in, size_t len, int16_t* out, int32_t* state);
int32_t WebRtcSpl_Sqrt(int32_t value);
}
