// Gain control handle: life cycle, modes, configuration, error codes and the fixed mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ave/dsp/speech/agc.h"
#include "ave/dsp/speech/agc_tables.h"
#include "ave/framework/handle_owner.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {

// Exercises the gain control handle from creation to release: which arguments and configurations
// it refuses, which result and error codes it reports, what state Init and SetConfig leave behind,
// and how much gain the fixed mode applies. A handle goes through Agc_Create, Agc_Init and then
// optionally Agc_SetConfig before audio is processed, and lastError keeps the reason for a refusal
// beside the plain -1 result. Most checks use a new Handle, so that an error left by one case
// cannot show up in the next. FixedGainDb measures the gain from outside, by comparing input and
// output levels once the stage has settled.
constexpr AgcConfig kEngineDigital = {3, 14, 0, 1, 1, 127, 0, 0};

struct Handle {
    VAV::HandleOwner<AgcState, Agc_Free> owner = VAV::MakeHandle<Agc_Free>(Agc_Create);
    // Borrowed from owner, which must stay declared first because members are initialised in
    // declaration order.
    AgcState* agc = owner.get();
    // EXPECT is used because the ASSERT macros return from the function on failure, which a
    // constructor does not allow.
    Handle() { EXPECT_NE(nullptr, agc); }
};

}  // namespace

TEST(AgcHandle, CreateFreeAndNullArguments)
{
    EXPECT_EQ(-1, Agc_Create(nullptr));
    AgcState* agc = nullptr;
    ASSERT_EQ(0, Agc_Create(&agc));
    ASSERT_NE(nullptr, agc);
    // Create leaves the flag at 0; a handle that has been through Init holds 42, as the checks
    // further down show.
    EXPECT_EQ(0, agc->initFlag);
    EXPECT_EQ(0, agc->lastError);
    EXPECT_EQ(0, Agc_Free(agc));
    EXPECT_EQ(0, Agc_Free(nullptr));

    AgcConfig cfg = kEngineDigital;
    EXPECT_EQ(-1, Agc_Init(nullptr, 0, 255, 2, 16000, nullptr));
    EXPECT_EQ(-1, Agc_SetConfig(nullptr, cfg));
    EXPECT_EQ(-1, Agc_GetConfig(nullptr, &cfg));
    int16_t buf[160] = {};
    int16_t* ch[1] = {buf};
    int32_t level = 0;
    uint8_t warn = 0;
    EXPECT_EQ(-1, Agc_Process(nullptr, ch, 1, 160, buf, ch, 127, &level, 0, &warn, 0));
    EXPECT_EQ(-1, Agc_ProcessFixed(nullptr, ch, 1, 160, buf, ch));
}

TEST(AgcHandle, ErrorCodes)
{
    struct Case {
        const char* name;
        int mode;
        uint32_t rate;
        AgcConfig cfg;     // applied with SetConfig after a default Init (unless initFails)
        bool initWithCfg;  // pass cfg to Agc_Init instead
        int expectResult;
        int expectError;  // lastError afterwards (0: untouched)
    };
    // The error code tells the route: 18004 is a configuration refused by SetConfig, 18000 a
    // failed Init, even when a bad configuration caused it. For the analog target the limits span
    // rows target + 4 to target + 14 of the level table, and the raised limits of mode 1 move the
    // upper ones nine rows up. Target 4 would then need row 8 - 9 = -1 and is refused, while
    // threshold mode 1 leaves it at row 8. Target 50 would need row 64.
    const Case cases[] = {
        {"limiter 2", 2, 16000, {3, 14, 0, 2, 1, 127, 0, 0}, false, -1, 18004},
        {"target 32", 2, 16000, {32, 14, 0, 1, 1, 127, 0, 0}, false, -1, 18004},
        {"target -1 (unsigned)", 2, 16000, {-1, 14, 0, 1, 1, 127, 0, 0}, false, -1, 18004},
        {"mic above maxLevel", 2, 16000, {3, 14, 0, 1, 1, 300, 0, 0}, false, -1, 18004},
        {"mic below minLevel", 2, 16000, {3, 14, 0, 1, 1, -5, 0, 0}, false, -1, 18004},
        {"analog target 50", 2, 16000, {3, 50, 0, 1, 1, 127, 0, 0}, false, -1, 18004},
        {"analog target -1", 2, 16000, {3, -1, 0, 1, 1, 127, 0, 0}, false, -1, 18004},
        {"analog target 4, mode 1, raised limits", 1, 16000, {3, 4, 0, 1, 1, 127, 0, 0}, false, -1, 18004},
        {"analog target 4, mode 1, standard limits", 1, 16000, {3, 4, 0, 1, 1, 127, 1, 0}, false, 0, 0},
        {"gain table out of range", 3, 16000, {3, 14, 200, 1, 0, 127, 0, 0}, false, -1, 0},
        {"valid", 2, 16000, {5, 20, 6, 0, 2, 200, 0, 0}, false, 0, 0},
        {"init mode 2 at 44100", 2, 44100, kEngineDigital, true, -1, 18000},
        {"init mode 1 at 48000", 1, 48000, kEngineDigital, true, -1, 18000},
        {"init mode 3 at 11025", 3, 11025, kEngineDigital, true, 0, 0},
        {"init mode 0 at 44100", 0, 44100, kEngineDigital, true, 0, 0},
        {"init with bad config", 2, 16000, {3, 14, 0, 3, 1, 127, 0, 0}, true, -1, 18000},
    };
    for (const Case& c : cases) {
        // A new handle for each case keeps lastError at 0 until the call under test sets it.
        Handle h;
        int r;
        if (c.initWithCfg) {
            r = Agc_Init(h.agc, 0, 255, static_cast<int16_t>(c.mode), c.rate, &c.cfg);
        } else {
            // Init without a configuration applies the defaults, so the SetConfig call that
            // follows is judged on its own values. The gain table case fails here with lastError
            // still 0: its effective gain is 200 + 3 = 203, above the 191 that the table builder
            // accepts.
            ASSERT_EQ(0, Agc_Init(h.agc, 0, 255, static_cast<int16_t>(c.mode), c.rate, nullptr)) << c.name;
            r = Agc_SetConfig(h.agc, c.cfg);
        }
        EXPECT_EQ(c.expectResult, r) << c.name;
        EXPECT_EQ(c.expectError, h.agc->lastError) << c.name;
    }

    // Before Init: SetConfig and GetConfig report "not initialised"; a null record is a null
    // pointer even then.
    Handle h;
    AgcConfig cfg = kEngineDigital;
    EXPECT_EQ(-1, Agc_GetConfig(h.agc, nullptr));
    EXPECT_EQ(18003, h.agc->lastError);
    EXPECT_EQ(-1, Agc_SetConfig(h.agc, cfg));
    EXPECT_EQ(18002, h.agc->lastError);
    EXPECT_EQ(-1, Agc_GetConfig(h.agc, &cfg));
    EXPECT_EQ(18002, h.agc->lastError);

    // Mode out of range: -1, nothing stored.
    Handle m;
    EXPECT_EQ(-1, Agc_Init(m.agc, 0, 255, 4, 16000, nullptr));
    EXPECT_EQ(-1, Agc_Init(m.agc, 0, 255, -1, 16000, nullptr));
    EXPECT_EQ(0, m.agc->lastError);
    EXPECT_NE(42, m.agc->initFlag);

    // maxLevel not above minLevel: -1, though the handle is initialised.
    Handle e;
    EXPECT_EQ(-1, Agc_Init(e.agc, 100, 100, 2, 16000, nullptr));
    EXPECT_EQ(42, e.agc->initFlag);
    // Both levels are 100, so 100 is the one microphone level that this handle accepts.
    EXPECT_EQ(0, Agc_SetConfig(e.agc, {3, 14, 0, 1, 1, 100, 0, 0}));
}

TEST(AgcHandle, ProcessResultCodes)
{
    struct Case {
        uint32_t rate;
        int mode;
        int samples;
        int level;
        int expect;
    };
    // Each sample rate reports a wrong block length with its own code, -2 for 8000 up to -7 for
    // 22050. Code -9 stands for a microphone level outside the range given to Init, here 0 to 205:
    // 206 and -1 are refused and 205 is still accepted.
    const Case cases[] = {
        {8000, 0, 79, 127, -2},   {16000, 0, 159, 127, -3}, {32000, 0, 160, 127, -4},
        {44100, 0, 440, 127, -5}, {48000, 0, 441, 127, -6}, {22050, 3, 220, 127, -7},
        {16000, 2, 160, 206, -9}, {16000, 2, 160, -1, -9},  {16000, 2, 160, 205, 0},
        {44100, 0, 441, 127, 0},  {48000, 3, 480, 127, 0},  {8000, 1, 80, 127, 0},
    };
    for (const Case& c : cases) {
        Handle h;
        ASSERT_EQ(0, Agc_Init(h.agc, 0, 205, static_cast<int16_t>(c.mode), c.rate, nullptr)) << c.rate;
        std::vector<int16_t> buf(480, 1000);
        int16_t* ch[1] = {buf.data()};
        // The odd starting values of out and warn show, in the -9 cases, that the call really
        // wrote both.
        int32_t out = -77;
        uint8_t warn = 9;
        const int r = Agc_Process(h.agc, ch, 1, static_cast<int16_t>(c.samples), buf.data(), ch, c.level,
                                  &out, 0, &warn, 0);
        EXPECT_EQ(c.expect, r) << c.rate << " " << c.samples << " " << c.level;
        if (c.expect == -9) {
            // The frame went through the digital stage; the level is handed back unchanged.
            EXPECT_EQ(c.level, out);
            EXPECT_EQ(0, warn);
        }
    }
    Handle h;
    ASSERT_EQ(0, Agc_Init(h.agc, 0, 255, 3, 16000, nullptr));
    int16_t buf[200] = {};
    int16_t* ch[1] = {buf};
    EXPECT_EQ(-10, Agc_ProcessFixed(h.agc, ch, 1, 161, buf, ch));
    EXPECT_EQ(-10, Agc_ProcessFixed(h.agc, ch, 1, 0, buf, ch));
    // The pointer array has a single entry, so a channel count of 3 has to be refused before the
    // channels are read.
    EXPECT_EQ(-10, Agc_ProcessFixed(h.agc, ch, 3, 160, buf, ch));
    EXPECT_EQ(0, Agc_ProcessFixed(h.agc, ch, 1, 160, buf, ch));
    Handle g;
    // Init in mode 3 takes a rate such as 12000 without complaint; the refusal comes only when a
    // block is processed.
    ASSERT_EQ(0, Agc_Init(g.agc, 0, 255, 3, 12000, nullptr));
    EXPECT_EQ(-10, Agc_ProcessFixed(g.agc, ch, 1, 120, buf, ch));
}

TEST(AgcHandle, InitStateAndConfigReadBack)
{
    Handle h;
    ASSERT_EQ(0, Agc_Init(h.agc, 0, 205, 2, 16000, nullptr));
    // The working maximum lies a quarter above the level passed in, 205 + 51 = 256, while
    // maxAnalog keeps the 205 itself.
    EXPECT_EQ(256, h.agc->maxLevel);
    EXPECT_EQ(256, h.agc->maxInit);
    EXPECT_EQ(205, h.agc->maxAnalog);
    EXPECT_EQ(10, h.agc->minOutput);
    EXPECT_EQ(127, h.agc->micVol);
    EXPECT_EQ(1024, h.agc->virtualMicGain);
    // Analog target 14: target energy and limits from rows 23, 18..28 of the target table.
    EXPECT_EQ(10 * AgcTargetLevel(23), h.agc->targetEnergy);
    EXPECT_EQ(10 * AgcTargetLevel(22), h.agc->upperLimit);
    EXPECT_EQ(10 * AgcTargetLevel(24), h.agc->lowerLimit);
    EXPECT_EQ(10 * AgcTargetLevel(18), h.agc->upperSecondaryLimit);
    EXPECT_EQ(10 * AgcTargetLevel(28), h.agc->lowerSecondaryLimit);
    // The first rows fall by a factor of about 1.259, which is 1 dB per row.
    EXPECT_EQ(134209536, AgcTargetLevel(0));
    EXPECT_EQ(106606424, AgcTargetLevel(1));
    EXPECT_EQ(84680493, AgcTargetLevel(2));
    EXPECT_EQ(67, AgcTargetLevel(63));

    Handle one;
    ASSERT_EQ(0, Agc_Init(one.agc, 0, 205, 1, 16000, nullptr));
    // Mode 1 starts at the maximum level, where mode 2 above started at 127.
    EXPECT_EQ(205, one.agc->micVol);
    // Raised upper limits in mode 1 with threshold mode 0: nine rows up.
    EXPECT_EQ(10 * AgcTargetLevel(13), one.agc->upperLimit);
    EXPECT_EQ(10 * AgcTargetLevel(9), one.agc->upperSecondaryLimit);

    AgcConfig set = {7, 20, 6, 0, 2, 180, 5, 9};
    ASSERT_EQ(0, Agc_SetConfig(h.agc, set));
    // Filled with values that differ from the stored ones, so that each field GetConfig writes, or
    // leaves alone, can be told apart.
    AgcConfig got = {-1, -1, -1, 9, 9, -1, 1234, 4321};
    ASSERT_EQ(0, Agc_GetConfig(h.agc, &got));
    EXPECT_EQ(7, got.targetLevelDbfs);
    EXPECT_EQ(20, got.analogTargetLevel);
    EXPECT_EQ(6, got.compressionGaindB);
    EXPECT_EQ(0, got.limiterEnable);
    EXPECT_EQ(2, got.levelLimitMode);
    EXPECT_EQ(180, got.initialMicVol);
    EXPECT_EQ(1234, got.thresholdMode);  // fields 7 and 8 are not written
    EXPECT_EQ(4321, got.agcWithMusic);
    EXPECT_EQ(180, h.agc->micVol);
    EXPECT_EQ(AgcMicLevelGain(180), h.agc->virtualMicGain);

    // A refused configuration changes nothing.
    AgcState before = *h.agc;
    AgcConfig bad = set;
    // Only the target of -1 is invalid. The other two fields are valid and differ from the stored
    // ones, so a partly applied configuration would show in the checks below.
    bad.compressionGaindB = 30;
    bad.limiterEnable = 1;
    bad.targetLevelDbfs = -1;
    EXPECT_EQ(-1, Agc_SetConfig(h.agc, bad));
    EXPECT_EQ(before.compressionGaindB, h.agc->compressionGaindB);
    EXPECT_EQ(before.limiterEnable, h.agc->limiterEnable);
    EXPECT_EQ(
        0, std::memcmp(before.digital.gainTable, h.agc->digital.gainTable, sizeof(before.digital.gainTable)));
    ASSERT_EQ(0, Agc_GetConfig(h.agc, &got));
    EXPECT_EQ(6, got.compressionGaindB);

    // 127 keeps the earlier level and gain.
    set.initialMicVol = 127;
    ASSERT_EQ(0, Agc_SetConfig(h.agc, set));
    EXPECT_EQ(180, h.agc->micVol);
    EXPECT_EQ(AgcMicLevelGain(180), h.agc->virtualMicGain);
}

TEST(AgcTables, MicrophoneLevelGain)
{
    // The gain is 1024 at level 127, and levels outside 0 to 255 take the value of the nearer end:
    // -3 reads as 0 and 300 as 255.
    const std::pair<int, int> cases[] = {{0, 102},     {127, 1024}, {128, 1047}, {180, 3372},
                                         {255, 18210}, {-3, 102},   {300, 18210}};
    for (auto [level, gain] : cases) EXPECT_EQ(gain, AgcMicLevelGain(level)) << level;
    // The table must rise strictly, with no two neighbouring levels sharing a gain.
    for (int v = 1; v < 256; ++v) EXPECT_GT(AgcMicLevelGain(v), AgcMicLevelGain(v - 1)) << v;
}

namespace {

// Steady tone (level given as its peak in dBFS) through a fixed-mode handle in 10 ms blocks;
// gain in dB over the last second.
double FixedGainDb(int compression, int target, int micVol, double peakDbfs, double* outPeak = nullptr)
{
    Handle h;
    AgcConfig cfg = {static_cast<int16_t>(target),
                     14,
                     static_cast<int16_t>(compression),
                     1,
                     0,
                     static_cast<int16_t>(micVol),
                     0,
                     0};
    EXPECT_EQ(0, Agc_Init(h.agc, 0, 255, 3, 16000, &cfg));
    // The RMS of a sine lies 3.01 dB below its peak, so the peak level is converted before the
    // tone is built.
    Pcm x = Sine(16000, 5.0, 1000, peakDbfs - 3.0103);
    Pcm y(x.size());
    for (size_t off = 0; off + 160 <= x.size(); off += 160) {
        // The block is copied first and then processed in place, which leaves x untouched for the
        // comparison at the end.
        std::copy(x.begin() + off, x.begin() + off + 160, y.begin() + off);
        int16_t* ch[1] = {y.data() + off};
        EXPECT_EQ(0, Agc_ProcessFixed(h.agc, ch, 1, 160, ch[0], ch));
    }
    // The first four seconds are skipped in both measurements, so the settling of the gain does
    // not count.
    if (outPeak) *outPeak = PeakAbs(Pcm(y.begin() + 4 * 16000, y.end()));
    return RmsDbfs(y, 4 * 16000) - RmsDbfs(x, 4 * 16000);
}

}  // namespace

TEST(AgcFixedMode, RaisesVolumeWithoutClipping)
{
    Handle h;
    ASSERT_EQ(0, Agc_Init(h.agc, 0, 255, 3, 16000, nullptr));
    AgcConfig cfg = {3, 14, 6, 1, 0, 127, 0, 0};
    ASSERT_EQ(0, Agc_SetConfig(h.agc, cfg));
    EXPECT_EQ(9, h.agc->compressionGaindB);  // configured gain plus target
    cfg.initialMicVol = 255;
    ASSERT_EQ(0, Agc_SetConfig(h.agc, cfg));
    // Level 255 has the table gain 18210, and 18210 / 1024 = 17.8 is 25 dB. This replaces the
    // configured 6 dB instead of adding to it, so the sum is 25 + 3 = 28; GetConfig still reports
    // the configured 6.
    EXPECT_EQ(28, h.agc->compressionGaindB);  // 25 dB from the level table plus target
    AgcConfig got{};
    got.thresholdMode = 77;
    ASSERT_EQ(0, Agc_GetConfig(h.agc, &got));
    EXPECT_EQ(6, got.compressionGaindB);
    EXPECT_EQ(77, got.thresholdMode);

    EXPECT_NEAR(5.2, FixedGainDb(6, 3, 127, -30), 0.5);
    for (double level : {-50.0, -40.0, -20.0}) EXPECT_NEAR(5.2, FixedGainDb(6, 3, 127, level), 0.6) << level;
    // Close to full scale there is no room left to amplify, so the gain falls to about zero.
    EXPECT_NEAR(-0.1, FixedGainDb(6, 3, 127, -3), 0.3);
    EXPECT_NEAR(23.85, FixedGainDb(6, 3, 255, -40), 0.5);
    EXPECT_NEAR(23.85, FixedGainDb(6, 3, 255, -30), 0.5);
    double peak = 0;
    FixedGainDb(6, 3, 255, -10, &peak);
    // The target of 3 dB below full scale is an amplitude of about 23200. Without limiting, a -10
    // dBFS peak raised by 24 dB would lie far above full scale.
    EXPECT_NEAR(23400, peak, 600);
    EXPECT_LT(peak, 32767);

    // The capture-volume pattern: rate/100 blocks plus a shorter remainder, on speech with
    // peaks near full scale; no sample wraps (a sign flip at a peak would show as a jump).
    SpeechLikeOptions o;
    o.dbfs = -30;
    Pcm x = Concat(SpeechLike(48000, 3.0, o), Scale(SpeechLike(48000, 1.0, o), 24));
    Handle f;
    ASSERT_EQ(0, Agc_Init(f.agc, 0, 255, 3, 48000, nullptr));
    cfg = {3, 14, 12, 1, 0, 127, 0, 0};
    ASSERT_EQ(0, Agc_SetConfig(f.agc, cfg));
    Pcm y = x;
    const size_t frame = 1024;
    for (size_t off = 0; off < y.size(); off += frame) {
        size_t left = std::min(frame, y.size() - off);
        size_t pos = off;
        while (left > 0) {
            // A frame of 1024 samples is split into 480, 480 and 64, so the handle sees short
            // blocks in the middle of the stream.
            const int n = static_cast<int>(std::min<size_t>(left, 480));
            int16_t* ch[1] = {y.data() + pos};
            ASSERT_EQ(0, Agc_ProcessFixed(f.agc, ch, 1, static_cast<int16_t>(n), ch[0], ch));
            pos += n;
            left -= n;
        }
    }
    // Measured from second 1 to second 3, after the gain has settled and before the part that was
    // raised by 24 dB.
    EXPECT_GT(RmsDbfs(y, 48000, 3 * 48000), RmsDbfs(x, 48000, 3 * 48000) + 8.0);
    // Gain never changes a sample's sign, so a negative product can only come from a sample that
    // wrapped around.
    for (size_t i = 0; i < y.size(); ++i) ASSERT_GE(static_cast<long>(x[i]) * y[i], 0) << i;
}
