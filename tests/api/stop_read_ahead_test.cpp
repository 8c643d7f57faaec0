// A stop throws away what the player read ahead, through the C interface over the real engine
// and the simulated device: with the read-ahead full of frames that are slow to decode, a stop
// decodes none of them on its way to player stopped.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ave/engine/playback/audio_decoder.h"
#include "ave/engine/playback/audio_demuxer.h"
#include "tests/api/sim_engine_fixture.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"

namespace qeptest {
namespace {

class StopReadAheadTest : public SimEngineApiTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        // Stereo frames each filled to the largest length with zeros then 0xFF behind the
        // audio, a shape the decoder looks past with more than one decode.
        const std::string stereo = dir_->File("stereo.aac");
        SpeechLikeOptions right;
        right.seed = 11;
        ok_ = EncodeWithFfmpeg(Interleave(SpeechLike(44100, 6.0), SpeechLike(44100, 6.0, right)), 44100, 2,
                               "-c:a aac -b:a 128k -f adts", stereo) &&
              WriteFileBytes(dir_->File("padded.aac"),
                             PaddedAdtsFrames(ReadFileBytes(stereo), AdtsPadding::kZerosThenFf, 0x1FFF));
        // Eight channels at 96 kHz: each frame costs a few times a voice message's.
        ok_ = ok_ && RunFfmpeg(
                         "-f lavfi -i 'aevalsrc=0.2*sin(2*PI*300*t)|0.2*sin(2*PI*400*t)|"
                         "0.2*sin(2*PI*500*t)|0.1*sin(2*PI*60*t)|0.2*sin(2*PI*600*t)|"
                         "0.2*sin(2*PI*700*t)|0.2*sin(2*PI*800*t)|0.2*sin(2*PI*900*t):"
                         "s=96000:d=6:c=7.1' -c:a aac -b:a 512k '" +
                         dir_->File("eight96k.m4a") + "'");
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    // The AAC decoder's decodes so far (frames fdk-aac was asked to decode), under the play
    // channel's lock, which every decode holds; -1 without an AAC decoder.
    int64_t Decodes()
    {
        VAV::CDecodeChannel& channel = Impl().PlayChannel();
        std::lock_guard<std::recursive_mutex> lock(channel.StateLock());
        const auto* aac = dynamic_cast<const VAV::CAacDecoder*>(channel.Reader().Decoder());
        return aac != nullptr ? aac->Decodes() : -1;
    }

    static TempDir* dir_;
    static bool ok_;
};

TempDir* StopReadAheadTest::dir_ = nullptr;
bool StopReadAheadTest::ok_ = false;

// The speaker is stepped by the test until the message has started and played a block, then
// until the render loop is held after a tick, while the read-ahead fills (16 packets, none decoded
// while the loop is held). The stop is asked for there and the loop let go once the channel
// has taken it: between the stop and player stopped the decoder decodes nothing (each queued
// packet decoded was the stop's wait), and the playback ends with its one terminal event.
TEST_F(StopReadAheadTest, AStopDecodesNothingOfWhatThePlayerReadAhead)
{
    ASSERT_TRUE(ok_) << "the files could not be made";
    static RenderLoopGate gate;  // ticked by the engine's loops until the engine is gone
    gate.Attach(Impl().Context());
    VAV::CDecodeChannel& channel = Impl().PlayChannel();
    for (const char* name : {"padded.aac", "eight96k.m4a"}) {
        SCOPED_TRACE(name);
        ApiEvents::Get().Clear();
        qepsim_set_manual(1);  // the speaker moves only when the test steps it
        qep_audio_start_play(dir_->File(name).c_str(), 0);
        const auto played = [] { return !ApiEvents::Get().Named("playerProgress").empty(); };
        const auto guard = std::chrono::steady_clock::now() + kHangGuard;
        while (!played() && std::chrono::steady_clock::now() < guard) {
            qepsim_step(QEPSIM_RENDERER, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(played()) << "the playback did not start";
        int64_t before = 0;
        {
            RenderLoopGate::Guard release{gate};
            gate.Arm();
            // A pull that finds the speaker's queue full wakes no tick: pulls until one is held.
            ASSERT_TRUE(WaitUntil([&] {
                if (gate.Holding()) return true;
                qepsim_step(QEPSIM_RENDERER, 1);
                return false;
            }));
            ASSERT_TRUE(WaitUntil(
                [&] { return channel.Demuxer().QueuedCount() == VAV::CAudioDemuxer::kQueueSlots; }));
            before = Decodes();
            ASSERT_GT(before, 0);
            qep_audio_stop_play();
            ASSERT_TRUE(WaitUntil([&] { return !channel.IsRunning(); }));
        }
        ASSERT_TRUE(WaitEvent("playerStopped"));
        Barrier();
        const int64_t after = Decodes();
        std::printf("%s: %lld decodes between the stop and player stopped\n", name,
                    static_cast<long long>(after - before));
        EXPECT_EQ(after, before) << "the stop decoded what the player read ahead";
        EXPECT_EQ(PlayerOrderFault(ApiEvents::Get().All(), 1), "");
        EXPECT_FALSE(qep_audio_is_playing());
        qepsim_set_manual(0);
    }
}

}  // namespace
}  // namespace qeptest
