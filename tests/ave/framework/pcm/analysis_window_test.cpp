// The shared analysis windows: sizes per rate, one table per rate, power-complementary at a
// 10 ms hop, flat in the middle, symmetric about the flat part.
#include "ave/framework/pcm/analysis_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(AnalysisWindow, SizesAndTables)
{
    struct Case {
        int rate;
        int size;
    };
    for (const Case& c : {Case{8000, 128}, Case{16000, 256}, Case{32000, 512}, Case{44100, 0}, Case{48000, 0},
                          Case{0, 0}, Case{-16000, 0}}) {
        EXPECT_EQ(AnalysisWindow_Size(c.rate), c.size) << c.rate;
        EXPECT_EQ(AnalysisWindow_ForRate(c.rate) == nullptr, c.size == 0) << c.rate;
    }
    EXPECT_EQ(AnalysisWindow_ForRate(16000), AnalysisWindow_ForRate(16000));  // one shared table
}

TEST(AnalysisWindow, PowerComplementaryAtTheBlockHop)
{
    for (int rate : {8000, 16000, 32000}) {
        const float* w = AnalysisWindow_ForRate(rate);
        const int n = AnalysisWindow_Size(rate);
        const int b = rate / 100;
        for (int i = 0; i < n - b; ++i) {
            ASSERT_NEAR(1.0, w[i] * w[i] + w[i + b] * w[i + b], 1e-6) << rate << " entry " << i;
        }
        EXPECT_EQ(0.0f, w[0]);
        for (int i = n - b; i <= b; ++i) ASSERT_EQ(1.0f, w[i]) << rate << " entry " << i;
        std::vector<float> again(static_cast<size_t>(n));
        AnalysisWindow_Fill(again.data(), n, b);
        EXPECT_EQ(again, std::vector<float>(w, w + n));
    }
}

}  // namespace
