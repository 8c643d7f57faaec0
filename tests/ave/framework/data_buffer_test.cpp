/*
 * Fixes the memory and copy rules of the frame buffer CDataBufferImpl and of the format record it
 * carries. ReserveMemory and FreeMemory manage plane 0, which the buffer owns unless
 * externalMemory marks it as borrowed, and attached holds a counted reference. CopyPropertiesTo
 * takes over times, marks and that reference, and the format and side information only when their
 * flag is set, but never the payload. The record tests write with Init and SetAudio and read back
 * with GetAudio, or with GetVideo, which sees the configuration bytes as numbers.
 */
#include "ave/framework/data_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ave/framework/audio_format_record.h"
#include "tests/support/log_capture.h"

using VAV::AudioFormatRecord;
using VAV::CDataBufferImpl;
using VAV::CRefObj;

namespace {

// Counted object that reports its destruction.
class Tracked : public CRefObj {
public:
    // The counter belongs to the test and must outlive the object. A value of 1 means destroyed
    // exactly once.
    explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
    ~Tracked() override { ++*destroyed_; }

private:
    int* destroyed_;
};

}  // namespace

TEST(DataBuffer, NewFrameIsEmptyWithVoiceMark)
{
    CDataBufferImpl f;
    EXPECT_EQ(f.pts, 0);
    EXPECT_EQ(f.flags, 0u);
    EXPECT_EQ(f.voiceMark, VAV::kVoiceMarkVoice);
    EXPECT_EQ(f.plane[0], nullptr);
    EXPECT_EQ(f.capacity, 0);
    EXPECT_FALSE(f.releaseDelegate.IsBound());
    EXPECT_EQ(VAV::kFrameFlagsCapturePcm, 0x401u);
}

TEST(DataBuffer, ReserveMemoryFollowsItsSizeRules)
{
    // capacity is the size of the array, reservedSize the size last asked for. Going from 200 to
    // 100 keeps the array, so they become 200 and 100; going to 300 replaces it and both become
    // 300. Zero frees, and a negative size is accepted with 0 but changes nothing.
    struct Case {
        const char* name;
        int initialCapacity;  // 0: no memory
        int size;
        int result;
        bool samePointer;
        int capacityAfter;
        int reservedAfter;
        bool planeNull;
    } cases[] = {
        {"zero frees", 200, 0, 0, false, 0, 0, true},
        {"negative changes nothing", 200, -5, 0, true, 200, 200, false},
        {"smaller keeps array", 200, 100, 0, true, 200, 100, false},
        {"equal keeps array", 200, 200, 0, true, 200, 200, false},
        {"larger reallocates", 200, 300, 0, false, 300, 300, false},
        {"first reservation", 0, 64, 0, false, 64, 64, false},
        {"negative on empty", 0, -1, 0, true, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDataBufferImpl f;
        if (c.initialCapacity > 0) {
            ASSERT_EQ(f.ReserveMemory(c.initialCapacity), 0);
            // The pattern and the length of 50 show afterwards whether the old array was kept or a
            // new one begun.
            std::memset(f.plane[0], 0x5a, static_cast<size_t>(c.initialCapacity));
            f.planeLength[0] = 50;
        }
        uint8_t* before = f.plane[0];
        EXPECT_EQ(f.ReserveMemory(c.size), c.result);
        EXPECT_EQ(f.capacity, c.capacityAfter);
        EXPECT_EQ(f.reservedSize, c.reservedAfter);
        EXPECT_EQ(f.plane[0] == nullptr, c.planeNull);
        // For the negative size on an empty buffer both pointers are null, hence the inner check
        // before the content is read.
        if (c.samePointer) {
            EXPECT_EQ(f.plane[0], before);
            if (before != nullptr) {
                EXPECT_EQ(f.plane[0][c.initialCapacity - 1], 0x5a);  // content survives
                EXPECT_EQ(f.planeLength[0], 50);
            }
        } else if (f.plane[0] != nullptr) {
            // A new array holds no data yet, so the old length of 50 must not survive.
            EXPECT_EQ(f.planeLength[0], 0);
            std::memset(f.plane[0], 1, static_cast<size_t>(f.capacity));  // ASan checks the size
        }
        f.FreeMemory();
    }
}

TEST(DataBuffer, ReserveOnExternalMemoryFailsWithoutFreeingIt)
{
    qeptest::LogCapture log;
    std::vector<uint8_t> device(128, 7);
    CDataBufferImpl f;
    f.plane[0] = device.data();
    f.planeLength[0] = 128;
    f.capacity = 128;
    // Nonzero marks plane 0 as memory of someone else: the buffer may use it but must not free or
    // replace it.
    f.externalMemory = 1;

    EXPECT_EQ(f.ReserveMemory(64), 0);  // fits: nothing moves
    EXPECT_EQ(f.plane[0], device.data());

    // 256 does not fit into 128, and borrowed memory cannot be exchanged. Besides returning -1 the
    // buffer lets go of the plane, so a caller that needs the old memory must have kept its own
    // pointer.
    EXPECT_EQ(f.ReserveMemory(256), -1);
    EXPECT_EQ(f.plane[0], nullptr);
    EXPECT_EQ(f.capacity, 0);
    // The mark outlives the failed call; FreeMemory below is what clears it.
    EXPECT_NE(f.externalMemory, 0);
    EXPECT_EQ(log.Count("[ERROR] data-buffer: cannot reallocate memory. size:256\n"), 1u);
    EXPECT_EQ(device[127], 7);  // still ours (ASan would flag a free)

    // FreeMemory on an external plane leaves the memory alone too.
    f.plane[0] = device.data();
    f.FreeMemory();
    EXPECT_EQ(f.plane[0], nullptr);
    EXPECT_EQ(f.externalMemory, 0);
}

TEST(DataBuffer, FreeMemoryReleasesAttachedObjectAndKeepsUpperPlanes)
{
    int destroyed = 0;
    auto* obj = new Tracked(&destroyed);
    CDataBufferImpl f;
    // The buffer becomes the only holder, since the test keeps no reference of its own, so
    // FreeMemory drops the last one and destroys the object.
    VAV::AssignRef(f.attached, static_cast<CRefObj*>(obj));
    ASSERT_EQ(f.ReserveMemory(32), 0);
    uint8_t other[8];
    // FreeMemory deals with plane 0 only. Pointer, length and offset of plane 1 stay, so its
    // memory remains the business of whoever set it.
    f.plane[1] = other;
    f.planeLength[1] = 8;
    f.planeOffset[1] = 3;
    f.FreeMemory();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(f.attached, nullptr);
    EXPECT_EQ(f.plane[0], nullptr);
    EXPECT_EQ(f.reservedSize, 0);
    EXPECT_EQ(f.plane[1], other);
    EXPECT_EQ(f.planeLength[1], 8);
    EXPECT_EQ(f.planeOffset[1], 3);
}

TEST(DataBuffer, CopyPropertiesCopiesTimingAndMarksButNotPayload)
{
    CDataBufferImpl src;
    CDataBufferImpl dst;
    src.pts = 123456789012LL;  // 100 ns units
    src.secondTime = 5;
    src.thirdTime = 6;
    src.flags = VAV::kFrameFlagsCapturePcm;
    src.voiceMark = VAV::kVoiceMarkMuted;
    src.poolStamp = 99;
    src.reservedUncopied = 77;
    src.format.codecId = VAV::kCodecAac;  // flag 0x100 absent: not copied
    // Values that differ from the source, so an unwanted copy of the format would show.
    dst.format.codecId = VAV::kCodecMp3;
    dst.format.sampleRate = 44100;
    uint8_t payload[4] = {1, 2, 3, 4};
    src.plane[0] = payload;
    src.planeLength[0] = 4;

    src.CopyPropertiesTo(&dst);
    EXPECT_EQ(dst.pts, 123456789012LL);
    EXPECT_EQ(dst.secondTime, 5);
    EXPECT_EQ(dst.thirdTime, 6);
    EXPECT_EQ(dst.flags, 0x401u);
    EXPECT_EQ(dst.voiceMark, 2);
    EXPECT_EQ(dst.poolStamp, 99);
    // The one field set in the source that is left out whatever the flags are; the 77 stays
    // behind.
    EXPECT_EQ(dst.reservedUncopied, 0);
    EXPECT_EQ(dst.format.codecId, VAV::kCodecMp3);
    EXPECT_EQ(dst.format.sampleRate, 44100);
    // Neither pointer nor length is taken over, so two frames never share a plane through this
    // call.
    EXPECT_EQ(dst.plane[0], nullptr);
    EXPECT_EQ(dst.planeLength[0], 0);

    // With 0x100 the whole format block travels.
    src.flags |= VAV::kFrameFlagFormat;
    src.format.sampleRate = 48000;
    src.format.channels = 2;
    src.format.samplesPerFrame = 1024;
    src.format.config[0] = 0x11;
    src.format.config[1] = 0x90;
    src.format.configLength = 2;
    src.CopyPropertiesTo(&dst);
    EXPECT_EQ(dst.format.codecId, VAV::kCodecAac);
    EXPECT_EQ(dst.format.sampleRate, 48000);
    EXPECT_EQ(dst.format.channels, 2);
    EXPECT_EQ(dst.format.samplesPerFrame, 1024);
    EXPECT_EQ(dst.format.configLength, 2);
    EXPECT_EQ(dst.format.config[1], 0x90);
}

TEST(DataBuffer, CopyPropertiesMovesAttachedReferences)
{
    int destroyedA = 0;
    int destroyedB = 0;
    auto* a = new Tracked(&destroyedA);
    auto* b = new Tracked(&destroyedB);
    CDataBufferImpl src;
    CDataBufferImpl dst;
    VAV::AssignRef(src.attached, static_cast<CRefObj*>(a));
    VAV::AssignRef(dst.attached, static_cast<CRefObj*>(b));

    src.CopyPropertiesTo(&dst);  // b loses its only holder
    EXPECT_EQ(destroyedB, 1);
    EXPECT_EQ(dst.attached, a);
    // One reference for each buffer; the local pointer a does not count as a holder.
    EXPECT_EQ(a->RefCount(), 2);

    // The count must stay at 2: one reference too many would leak the object, one too few would
    // free it while a buffer still points to it.
    src.CopyPropertiesTo(&dst);  // same object on both sides
    EXPECT_EQ(a->RefCount(), 2);

    // Each FreeMemory gives up one reference, 2 to 1 and then to 0, and only the second destroys
    // the object.
    dst.FreeMemory();
    EXPECT_EQ(a->RefCount(), 1);
    src.FreeMemory();
    EXPECT_EQ(destroyedA, 1);
}

TEST(DataBuffer, SideInformationCopyIsBoundedByTheDestination)
{
    // Entry i is filled with i + 1, so each entry can be told from the others and none looks like
    // a cleared one.
    std::vector<VAV::SideInfoEntry> srcEntries(10);
    for (size_t i = 0; i < srcEntries.size(); ++i) {
        std::memset(srcEntries[i].bytes, static_cast<int>(i + 1), sizeof(srcEntries[i].bytes));
    }
    // The count copied is the smaller of the source count and the destination's room: 10 entries
    // into room for 4 give 4. A count of zero clears entries instead, six of them or as many as
    // there is room for, so 2 when the capacity is 2.
    struct Case {
        const char* name;
        int srcCount;
        int dstCapacity;
        int countAfter;
        int entriesCleared;  // for count 0
    } cases[] = {
        {"fits", 3, 8, 3, 0},
        {"more than room", 10, 4, 4, 0},
        {"zero clears six", 0, 8, 0, 6},
        {"zero with small room", 0, 2, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VAV::SideInfoEntry> dstEntries(static_cast<size_t>(c.dstCapacity));
        for (auto& e : dstEntries) {
            // 0xee marks entries that the copy has not touched.
            std::memset(e.bytes, 0xee, sizeof(e.bytes));
        }
        CDataBufferImpl src;
        CDataBufferImpl dst;
        src.flags = VAV::kFrameFlagSideInfo;
        src.sideInfo = srcEntries.data();
        src.sideInfoCount = c.srcCount;
        src.sideInfoCapacity = 10;
        src.sideInfoByte = 9;
        dst.sideInfo = dstEntries.data();
        dst.sideInfoCapacity = c.dstCapacity;
        // A stale count that the copy must overwrite, also with 0.
        dst.sideInfoCount = 1;
        src.CopyPropertiesTo(&dst);
        // The entries are copied into the destination's own array; the pointer is not exchanged.
        EXPECT_EQ(dst.sideInfo, dstEntries.data());
        EXPECT_EQ(dst.sideInfoCount, c.countAfter);
        EXPECT_EQ(dst.sideInfoByte, 9);
        for (int i = 0; i < c.countAfter; ++i) {
            EXPECT_EQ(dstEntries[static_cast<size_t>(i)].bytes[19], i + 1);
        }
        for (int i = 0; i < c.entriesCleared; ++i) {
            EXPECT_EQ(dstEntries[static_cast<size_t>(i)].bytes[0], 0);
        }
        // With room for 8 and six cleared, entry 6 must still hold the mark. When all the room was
        // cleared there is no such entry to look at.
        if (c.entriesCleared > 0 && c.entriesCleared < c.dstCapacity) {
            EXPECT_EQ(dstEntries[static_cast<size_t>(c.entriesCleared)].bytes[0], 0xee);
        }
    }

    // No destination array: the step is skipped.
    CDataBufferImpl src;
    CDataBufferImpl dst;
    src.flags = VAV::kFrameFlagSideInfo;
    src.sideInfo = srcEntries.data();
    src.sideInfoCount = 3;
    src.CopyPropertiesTo(&dst);
    // The count stays 0 as well, so it never promises entries without an array.
    EXPECT_EQ(dst.sideInfoCount, 0);
}

TEST(AudioFormatRecord, InitGivesTheDefaultsAndKeepsTheCaptureApi)
{
    AudioFormatRecord r;
    // These fields are dirtied first to show which ones Init resets: kind, configuration and its
    // length go back, while captureApi and the video bytes keep their values.
    r.captureApi = 1;
    r.videoBytes[3] = 42;
    r.kind = VAV::kFormatKindVideo;
    r.configLength = 9;
    r.config[0] = 3;
    r.Init();
    int codec = -1, rate = -1, channels = -1, spf = -1, length = -1, api = -1;
    const uint8_t* config = nullptr;
    EXPECT_EQ(r.GetAudio(&codec, &rate, &channels, &spf, &config, &length, &api), 0);
    EXPECT_EQ(r.kind, VAV::kFormatKindNone);
    EXPECT_EQ(codec, 0);
    EXPECT_EQ(rate, 16000);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(spf, 160);
    EXPECT_EQ(length, 0);
    // GetAudio hands out a pointer into the record, not a copy, so it is valid only while the
    // record lives and shows later changes.
    EXPECT_EQ(config, r.config);
    EXPECT_EQ(config[0], 0);
    EXPECT_EQ(api, 1);
    EXPECT_EQ(r.initialised, 1);
    EXPECT_EQ(r.videoBytes[3], 42);
}

TEST(AudioFormatRecord, SetAudioRoundTripsEveryCodec)
{
    const uint8_t asc[2] = {0x11, 0x90};
    // Codec data needs both a pointer and a length: null with length 5 is stored as length 0, and
    // so is a pointer with length 0.
    struct Case {
        int codec;
        int rate;
        int channels;
        int spf;
        const uint8_t* config;
        int configLength;
        int expectLength;
    } cases[] = {
        {VAV::kCodecPcmS16, 48000, 1, 480, nullptr, 0, 0},
        {VAV::kCodecAac, 44100, 2, 1024, asc, 2, 2},
        {VAV::kCodecOpus, 48000, 1, 960, nullptr, 5, 0},
        {VAV::kCodecMp3, 32000, 1, 1152, asc, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        AudioFormatRecord r;
        r.Init();
        EXPECT_EQ(r.SetAudio(c.codec, c.rate, c.channels, c.spf, c.config, c.configLength, 1), 0);
        EXPECT_EQ(r.kind, VAV::kFormatKindAudio);
        int codec = 0, rate = 0, channels = 0, spf = 0, length = -1, api = 0;
        const uint8_t* config = nullptr;
        r.GetAudio(&codec, &rate, &channels, &spf, &config, &length, &api);
        EXPECT_EQ(codec, c.codec);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(spf, c.spf);
        EXPECT_EQ(api, 1);
        ASSERT_EQ(length, c.expectLength);
        if (length > 0) {
            EXPECT_EQ(std::memcmp(config, c.config, static_cast<size_t>(length)), 0);
        }
        // Outputs are optional.
        EXPECT_EQ(r.GetAudio(nullptr, nullptr, nullptr, nullptr), 0);
    }
    // The numbers themselves are fixed here, so renumbering the constants fails the test.
    EXPECT_EQ(VAV::kCodecPcmS16, 4097);
    EXPECT_EQ(VAV::kCodecAac, 4099);
    EXPECT_EQ(VAV::kCodecOpus, 4106);
    EXPECT_EQ(VAV::kCodecMp3, 4107);
}

TEST(AudioFormatRecord, OversizedCodecDataIsClampedToItsArea)
{
    // Longer than the 64 bytes of the area. Byte i holds i, so 63 in the last place shows that the
    // first 64 bytes were kept.
    std::vector<uint8_t> big(100);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i);
    }
    AudioFormatRecord r;
    r.Init();
    // Differs from the 1 passed below, to show that SetAudio, unlike Init, replaces it.
    r.captureApi = 5;
    r.reserved1 = 0x7777;  // the word after the configuration must survive
    r.SetAudio(VAV::kCodecAac, 48000, 1, 1024, big.data(), 100, 1);
    int length = 0;
    const uint8_t* config = nullptr;
    r.GetAudio(nullptr, nullptr, nullptr, nullptr, &config, &length);
    EXPECT_EQ(length, 64);
    EXPECT_EQ(config[63], 63);
    EXPECT_EQ(r.captureApi, 1);
    EXPECT_EQ(r.reserved1, 0x7777);

    // A negative length counts as none and also replaces the 64 stored before.
    r.SetAudio(VAV::kCodecAac, 48000, 1, 1024, big.data(), -3, 1);
    r.GetAudio(nullptr, nullptr, nullptr, nullptr, &config, &length);
    EXPECT_EQ(length, 0);
}

TEST(AudioFormatRecord, VideoViewReadsTheConfigurationWords)
{
    AudioFormatRecord r;
    r.Init();
    // GetVideo reads the configuration area as 32-bit words: the first goes to values.fourth, the
    // second is the width, the third the height. Audio codec data lies in the same bytes, so
    // writing one view overwrites the other.
    const int32_t words[3] = {7, 1280, 720};
    std::memcpy(r.config, words, sizeof(words));
    r.codecId = 27;
    int codec = 0, width = 0, height = 0, init = 0;
    VAV::VideoFormatValues values;
    r.GetVideo(&codec, &width, &height, &values, &init);
    EXPECT_EQ(codec, 27);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    EXPECT_EQ(values.fourth, 7);
    // This output is the initialised mark that Init has set.
    EXPECT_EQ(init, 1);
}
