// The engine interface: what the public C API drives. One engine object records voice messages
// (microphone -> pre-processing -> encoder -> muxer), plays files through the speaker and decodes
// files to PCM on up to 12 decode channels.
//
// Contract:
//  - Every operation is called from one thread (the public interface's "qep_audio_mt").
//  - Results are the `EngineResult` codes; a refusal changes nothing.
//  - Events reach the listener (`IStreamNotify`) on the engine's own threads (see the table on
//    `IStreamNotify`); a listener that needs its own thread hands the work over.
//  - `CreateInstance` returns null when memory runs out; `DestroyInstance` accepts null.
#pragma once

#include <cstdint>

namespace VAV {

// Result codes of the engine operations.
enum EngineResult : int32_t {
    kEngineOk = 0,
    kEngineAlready = 1,          // already in the requested state, or already busy
    kEngineBadMode = -1,         // SetNSMode: mode out of range
    kEngineNotInitialised = -2,  //
    kEngineNotStarted = -3,      // also StartRecord: a file extension outside the file type table
    kEngineStillStarted = -4,    // Uninit while started
    kEnginePlaying = -5,         //
    kEngineRecording = -6,       //
    kEngineNotRecording = -7,    //
    kEngineNotPlaying = -8,      //
    kEngineNotDecoding = -9,     //
    kEngineBadArgument = -10,    //
};

// Record state (one per engine).
enum RecordState : int32_t {
    kRecordIdle = 0,
    kRecordStopping = 1,
    kRecordRecording = 2,  // the first coded packet reached the muxer
    kRecordStarting = 3,   // accepted, no coded packet written yet
};

// Play state (the play channel).
enum PlayState : int32_t {
    kPlayIdle = 0,
    kPlayStopping = 1,
    kPlayPlaying = 2,  // the play channel reported its begin
    kPlayStarting = 3,
};

// Decode channel state.
enum DecodeState : int32_t {
    kDecodeIdle = 0,
    kDecodeStopping = 1,  // stopped before its begin; the channel's end is still to come
    kDecodeDecoding = 2,  // the channel reported its begin
    kDecodeStarting = 3,  // accepted, the channel has not reported its begin yet
};

// Argument of StartRecord. The public interface passes {1, 48000}.
struct RecordFormat {
    uint32_t channels;         // 1 or 2
    uint32_t declaredBitrate;  // written into the container's stream parameters; not a sample rate
};

// Argument of StartDecode. The public interface passes {its interval, 1, 16000}.
struct DecodeFormat {
    int32_t periodMs;    // length of each delivered PCM block
    int32_t channels;    // of the delivered PCM
    int32_t sampleRate;  // of the delivered PCM
};

class CAudioToolBox {
public:
    // The engine's events. Return values are ignored. Threads they arrive on:
    //   OnRecordBegin, OnRecordProgress          "muxer_thread"
    //   OnRecordEnd                               the thread that ran StopRecord, after the
    //                                             muxer thread was joined ("main_work_threa"
    //                                             for a stop at the maximum duration)
    //   OnRecordError                             "main_work_threa"
    //   OnPlayBegin, OnDecodeBegin                the channel's "decode_driver%d"
    //   OnPlayEnd/Error, OnDecodeEnd/Error        "main_work_threa"
    //   OnPlayProgress                            the device's render thread "rnd_thread"
    //   OnDecodeFrame                             the decode channel's thread, once per block;
    //                                             `data` is valid only during the call
    class IStreamNotify {
    public:
        virtual int32_t OnRecordBegin() = 0;
        virtual int32_t OnRecordEnd(bool isCancel, uint32_t totalDurationMs) = 0;
        virtual int32_t OnRecordError(int32_t error) = 0;
        virtual int32_t OnRecordProgress(uint32_t currentDurationMs) = 0;
        // The system paused the device before the recording began: it begins only once the
        // system resumes it (no end follows from the pause itself).
        virtual int32_t OnRecordPaused() = 0;
        virtual int32_t OnPlayBegin(int32_t totalDurationMs) = 0;
        virtual int32_t OnPlayEnd(bool isAutoEnd) = 0;
        virtual int32_t OnPlayError(int32_t error) = 0;
        virtual int32_t OnPlayProgress(int32_t currentDurationMs) = 0;
        virtual int32_t OnDecodeBegin(int32_t channel, int32_t totalDurationMs) = 0;
        virtual int32_t OnDecodeEnd(int32_t channel, bool isAutoEnd) = 0;
        virtual int32_t OnDecodeError(int32_t channel, int32_t error) = 0;
        virtual int32_t OnDecodeFrame(int32_t channel, uint32_t positionMs, const int16_t* data,
                                      int32_t length) = 0;

    protected:
        ~IStreamNotify() = default;  // the engine never deletes its listener
    };

    virtual int32_t Init() = 0;
    virtual int32_t Uninit() = 0;
    virtual int32_t Start() = 0;
    virtual int32_t Stop() = 0;
    virtual int32_t StartRecord(const char* path, const RecordFormat* format, uint32_t maxDurationMs,
                                uint32_t progressIntervalMs) = 0;
    // kEngineNotRecording for a complete of a recording that has not begun; a cancel takes that
    // one too (it ends cancelled, without a begin).
    virtual int32_t StopRecord(bool isCancel) = 0;
    virtual int32_t StartPlay(const char* path, int32_t beginMs, uint32_t progressIntervalMs) = 0;
    virtual int32_t StopPlay() = 0;
    virtual int32_t EnableNS(int32_t on) = 0;
    virtual int32_t SetNSMode(uint32_t mode) = 0;
    virtual int32_t EnableAGC(int32_t on) = 0;
    virtual int32_t SetSpeakerphoneOn(bool on) = 0;
    virtual int32_t StartDecode(const char* path, const DecodeFormat* format, uint32_t channelIndex) = 0;
    virtual int32_t StopDecode(int32_t channelIndex) = 0;
    virtual int32_t SetNotify(IStreamNotify* listener) = 0;
    virtual int32_t LogCaptureState() = 0;
    virtual int32_t LogRenderState() = 0;

protected:
    virtual ~CAudioToolBox() = default;  // destroy with DestroyInstance
};

// Listener errors (OnRecordError, OnPlayError, OnDecodeError).
enum EngineEventError : int32_t {
    kEventErrorGeneric = -1,
    kEventErrorPathTooLong = -2,       // muxer: path of 1018 characters or more
    kEventErrorFileFormat = -3,        // channel: open or read failure
    kEventErrorNoFile = -4,            // channel: the file does not exist
    kEventErrorOpenFile = -5,          // muxer: the file could not be opened
    kEventErrorNoSpace = -6,           // muxer: no space left on the device
    kEventErrorIo = -7,                // muxer: input/output error
    kEventErrorEncoder = -8,           // no encoder could be made or started
    kEventErrorNoDecoder = -10,        // channel: no codec parameters or no decoder
    kEventErrorMicrophone = -11,       // microphone: other failure
    kEventErrorMicrophone3 = -12,      // microphone code -3
    kEventErrorMicrophoneStall = -13,  // microphone code -4 (captured nothing)
    kEventErrorMicrophone5 = -14,      // microphone code -5
    kEventErrorContainer = -15,        // muxer: container set-up, header or bad handle
    kEventErrorBeginBeyondEnd = -16,   // channel: begin position beyond the duration
    kEventErrorDemuxer = -17,          // channel: demuxer code -4
    kEventErrorSpeaker = -18,          // speaker failure
};

}  // namespace VAV

// Creates the engine: modules built and wired, "main_work_thread" running, not initialised.
// Null when memory runs out.
VAV::CAudioToolBox* CreateInstance();
// Stops the engine's task thread and frees the engine. Null only logs.
void DestroyInstance(VAV::CAudioToolBox* engine);
