// Engine-level tests of playback and decoding over the simulated device: a recorded message
// played back and decoded to PCM, with the play and decode state machines, their result
// codes, the threads their events arrive on, and channel errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ave/engine/audio_tool_box_impl.h"
#include "qepsim/qepsim.h"
#include "tests/ave/engine/engine_listener.h"
#include "tests/ave/engine/engine_ptr.h"
#include "tests/support/media.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace {

using enginetest::Event;
using enginetest::Listener;

using enginetest::EnginePtr;
using enginetest::Impl;

class EnginePlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        qepsim_reset();
        qeptest::Wav wav;
        ASSERT_TRUE(qeptest::ReadWav(qeptest::SourceDir() + "/tests/data/voice_16k.wav", wav));
        // 3 s of voice is enough for a message.
        wav.samples.resize(48000);
        qepsim_set_capture_pcm(wav.samples.data(), static_cast<int>(wav.samples.size()), 16000, 1);
        qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10);
        qepsim_set_pacing(20.0);
        engine_.reset(CreateInstance());
        ASSERT_NE(engine_, nullptr);
        ASSERT_EQ(engine_->Init(), 0);
        ASSERT_EQ(engine_->Start(), 0);
        ASSERT_EQ(engine_->SetNotify(&listener_), 0);
        // A message to play: 3 s recorded through the engine.
        message_ = dir_.File("message.m4a");
        const VAV::RecordFormat format{1, 48000};
        ASSERT_EQ(engine_->StartRecord(message_.c_str(), &format, 3000, 500), 0);
        ASSERT_TRUE(listener_.WaitFor("end"));
        recordedMs_ = listener_.Named("end")[0].b;
        // A loaded machine may drop packets at the muxer's input, which the file keeps as a gap
        // in time: the player and the decoder report the file's own length.
        fileMs_ = std::lround(std::atof(qeptest::Probe(message_)["format.duration"].c_str()) * 1000.0);
        EXPECT_GE(fileMs_, recordedMs_ - 60);
        listener_.Clear();
    }
    void TearDown() override
    {
        engine_.reset();
        qepsim_reset();
    }

    qeptest::TempDir dir_;
    Listener listener_;
    EnginePtr engine_;
    std::string message_;
    int64_t recordedMs_ = 0;  // the message's length as the recording reported it
    int64_t fileMs_ = 0;      // the message's length as its container gives it
};

TEST_F(EnginePlay, PlaysARecordedMessageToItsEnd)
{
    qepsim_set_pacing(10.0);
    ASSERT_EQ(engine_->StartPlay(message_.c_str(), 0, 500), 0);
    EXPECT_EQ(engine_->StartPlay(message_.c_str(), 0, 500), VAV::kEnginePlaying);
    const VAV::RecordFormat format{1, 48000};
    EXPECT_EQ(engine_->StartRecord(dir_.File("x.m4a").c_str(), &format, 1000, 500), VAV::kEnginePlaying);
    ASSERT_TRUE(listener_.WaitFor("play_end"));
    const std::vector<Event> begins = listener_.Named("play_begin");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_NEAR(begins[0].a, fileMs_, 60);
    EXPECT_EQ(begins[0].thread, "decode_driver-1");
    const std::vector<Event> progress = listener_.Named("play_progress");
    ASSERT_GE(progress.size(), 4u);
    for (size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].thread, "rnd_thread");
        EXPECT_LE(progress[i].a, begins[0].a);
        if (i > 0) {
            EXPECT_GE(progress[i].a - progress[i - 1].a, 500);
        }
    }
    const std::vector<Event> ends = listener_.Named("play_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].a, 1);  // ran to its end
    EXPECT_EQ(ends[0].thread, "main_work_threa");
    EXPECT_EQ(listener_.Events().back().name, "play_end");
    EXPECT_EQ(Impl(engine_).ChannelState(0), VAV::kPlayIdle);
    EXPECT_EQ(engine_->StopPlay(), VAV::kEngineNotPlaying);
}

TEST_F(EnginePlay, StopPlayEndsWithoutAutoEnd)
{
    qepsim_set_pacing(1.0);
    ASSERT_EQ(engine_->StartPlay(message_.c_str(), 0, 500), 0);
    ASSERT_TRUE(listener_.WaitFor("play_begin"));
    ASSERT_EQ(engine_->StopPlay(), 0);
    const int32_t again = engine_->StopPlay();  // stopping, or already ended
    EXPECT_TRUE(again == VAV::kEngineAlready || again == VAV::kEngineNotPlaying) << again;
    ASSERT_TRUE(listener_.WaitFor("play_end"));
    EXPECT_EQ(listener_.Named("play_end")[0].a, 0);
    EXPECT_EQ(Impl(engine_).ChannelState(0), VAV::kPlayIdle);
    // Playing again works.
    listener_.Clear();
    qepsim_set_pacing(20.0);
    ASSERT_EQ(engine_->StartPlay(message_.c_str(), 0, 500), 0);
    ASSERT_TRUE(listener_.WaitFor("play_end"));
}

TEST_F(EnginePlay, DecodesARecordedMessageInBlocksOfThePeriod)
{
    const VAV::DecodeFormat format{20, 1, 16000};
    ASSERT_EQ(engine_->StartDecode(message_.c_str(), &format, 0), 0);
    EXPECT_EQ(engine_->StartDecode(message_.c_str(), &format, 0), VAV::kEngineAlready);
    EXPECT_EQ(engine_->StartDecode(message_.c_str(), &format, 1), VAV::kEngineBadArgument);
    ASSERT_TRUE(listener_.WaitFor("decode_end"));
    const std::vector<Event> begins = listener_.Named("decode_begin");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].a, 0);
    EXPECT_EQ(begins[0].thread, "decode_driver0");
    const std::vector<Event> frames = listener_.Named("decode_frame");
    ASSERT_GT(frames.size(), 100u);
    int64_t lastPos = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
        const int64_t pos = frames[i].b >> 32;
        const int32_t len = static_cast<int32_t>(frames[i].b & 0xffffffff);
        if (i + 1 < frames.size()) {
            EXPECT_EQ(len, 640);
        }
        // Positions are whole milliseconds: a last block shorter than 1 ms may keep its predecessor's.
        if (i + 1 < frames.size() || len >= 32) {
            EXPECT_GT(pos, lastPos);
        } else {
            EXPECT_GE(pos, lastPos);
        }
        lastPos = pos;
        EXPECT_EQ(frames[i].thread, "decode_driver0");
    }
    EXPECT_NEAR(lastPos, fileMs_, 60);
    const std::vector<Event> ends = listener_.Named("decode_end");
    EXPECT_EQ(ends[0].a, 0);
    EXPECT_EQ(ends[0].b, 1);
    EXPECT_EQ(ends[0].thread, "main_work_threa");
    EXPECT_EQ(listener_.Events().back().name, "decode_end");
    EXPECT_EQ(Impl(engine_).ChannelState(1), VAV::kDecodeIdle);
}

TEST_F(EnginePlay, StopDecodeEndsWithoutAutoEnd)
{
    const VAV::DecodeFormat format{20, 1, 16000};
    ASSERT_EQ(engine_->StartDecode(message_.c_str(), &format, 0), 0);
    ASSERT_TRUE(listener_.WaitFor("decode_frame", 5));
    ASSERT_EQ(engine_->StopDecode(0), 0);
    ASSERT_TRUE(listener_.WaitFor("decode_end"));
    EXPECT_EQ(listener_.Named("decode_end")[0].b, 0);
    EXPECT_LT(listener_.Count("decode_frame"), 140u);
}

// Channel errors: exactly one error each, and the engine stays usable.
TEST_F(EnginePlay, ChannelErrorsAreReportedOnce)
{
    const std::string missing = dir_.File("missing.m4a");
    ASSERT_EQ(engine_->StartPlay(missing.c_str(), 0, 500), 0);
    ASSERT_TRUE(listener_.WaitFor("play_error"));
    EXPECT_EQ(listener_.Named("play_error")[0].a, VAV::kEventErrorNoFile);
    EXPECT_EQ(listener_.Named("play_error")[0].thread, "main_work_threa");
    EXPECT_EQ(listener_.Count("play_begin"), 0u);
    EXPECT_EQ(Impl(engine_).ChannelState(0), VAV::kPlayIdle);

    listener_.Clear();
    ASSERT_EQ(engine_->StartPlay(message_.c_str(), 60000, 500), 0);  // begin beyond the end
    ASSERT_TRUE(listener_.WaitFor("play_error"));
    EXPECT_EQ(listener_.Named("play_error")[0].a, VAV::kEventErrorBeginBeyondEnd);

    // A decode channel whose file does not open reports it too, and can start again.
    listener_.Clear();
    const VAV::DecodeFormat format{20, 1, 16000};
    ASSERT_EQ(engine_->StartDecode(missing.c_str(), &format, 0), 0);
    ASSERT_TRUE(listener_.WaitFor("decode_error"));
    EXPECT_EQ(listener_.Named("decode_error")[0].b, VAV::kEventErrorNoFile);
    EXPECT_EQ(Impl(engine_).ChannelState(1), VAV::kDecodeIdle);
    listener_.Clear();
    ASSERT_EQ(engine_->StartDecode(message_.c_str(), &format, 0), 0);
    ASSERT_TRUE(listener_.WaitFor("decode_end"));
    EXPECT_EQ(listener_.Count("decode_begin"), 1u);
}

}  // namespace
