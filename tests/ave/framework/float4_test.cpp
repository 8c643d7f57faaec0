#include "ave/framework/float4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace VAV;

// The build takes the processor's own vector unit; plain lanes only where it has none.
TEST(Float4, LanesComeFromTheProcessorsVectorUnit)
{
#if defined(QEP_FLOAT4_PORTABLE)
    EXPECT_STREQ("portable", f4::kKind);
#elif defined(__x86_64__)
    EXPECT_STREQ("sse", f4::kKind);
#elif defined(__aarch64__)
    EXPECT_STREQ("neon", f4::kKind);
#endif
}

// Every lane rounds like the scalar operation, and loads and stores keep the lane order, from
// aligned and unaligned addresses alike.
TEST(Float4, LanesAddAndMultiplyLikeScalars)
{
    alignas(16) float x[12];
    for (int i = 0; i < 12; ++i) {
        x[i] = 1.0f / static_cast<float>(3 + 7 * i) - 0.05f * static_cast<float>(i);
    }
    const f4::Vec a = f4::LoadU(x + 1);
    const f4::Vec b = f4::Load(x + 8);
    float sum[4];
    float product[4];
    float zero[4];
    f4::StoreU(sum, f4::Add(a, b));
    f4::StoreU(product, f4::Mul(a, b));
    f4::StoreU(zero, f4::Zero());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(x[1 + i] + x[8 + i], sum[i]) << i;
        EXPECT_EQ(x[1 + i] * x[8 + i], product[i]) << i;
        EXPECT_EQ(0.0f, zero[i]) << i;
    }
}

// Subtraction, division and square root round lane by lane like their scalar operations too, so
// a kernel that keeps the scalar order of operations gives the scalar result to the bit.
TEST(Float4, LanesSubtractDivideAndTakeRootsLikeScalars)
{
    const float a[4] = {2.0f, 1.0f / 3.0f, 12345.678f, 0.0f};
    const float b[4] = {3.0f, 7.0f / 11.0f, 0.001f, 5.0f};
    float difference[4];
    float quotient[4];
    float root[4];
    float splat[4];
    f4::StoreU(difference, f4::Sub(f4::LoadU(a), f4::LoadU(b)));
    f4::StoreU(quotient, f4::Div(f4::LoadU(a), f4::LoadU(b)));
    f4::StoreU(root, f4::Sqrt(f4::LoadU(a)));
    f4::StoreU(splat, f4::Set(0.98f));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a[i] - b[i], difference[i]) << i;
        EXPECT_EQ(a[i] / b[i], quotient[i]) << i;
        EXPECT_EQ(std::sqrt(a[i]), root[i]) << i;
        EXPECT_EQ(0.98f, splat[i]) << i;
    }
}

// Clamping and truncation give std::min(hi, std::max(lo, x)) and std::trunc lane by lane, to the
// bit: a NaN clamps to the low bound, and a value that truncates to zero keeps its sign.
TEST(Float4, LanesClampAndTruncateLikeScalars)
{
    const float cases[][4] = {{-0.5f, 0.75f, -32768.9f, 40000.0f},
                              {-0.0f, 0.0f, 32766.99f, -3.5f},
                              {std::nanf(""), -1e30f, 1e30f, 2.5f},
                              {-32767.5f, 123.456f, -0.0001f, 32767.0f}};
    const f4::Vec lo = f4::Set(-32768.0f);
    const f4::Vec hi = f4::Set(32767.0f);
    for (const auto& c : cases) {
        float clamped[4];
        float truncated[4];
        f4::StoreU(clamped, f4::Clamp(f4::LoadU(c), lo, hi));
        f4::StoreU(truncated, f4::Trunc(f4::Clamp(f4::LoadU(c), lo, hi)));
        for (int i = 0; i < 4; ++i) {
            const float m = std::min(32767.0f, std::max(-32768.0f, c[i]));
            EXPECT_EQ(m, clamped[i]) << c[i];
            EXPECT_EQ(std::signbit(m), std::signbit(clamped[i])) << c[i];
            EXPECT_EQ(std::trunc(m), truncated[i]) << c[i];
            EXPECT_EQ(std::signbit(std::trunc(m)), std::signbit(truncated[i])) << c[i];
        }
    }
}

// 16-bit samples go to floats exactly, and clamped lanes come back as static_cast<int16_t> gives them.
TEST(Float4, LanesLoadAndStoreSixteenBitSamples)
{
    const int16_t in[8] = {-32768, 32767, -1, 0, 1, 12345, -12345, 7};
    for (int at : {0, 4}) {
        float f[4];
        f4::StoreU(f, f4::LoadInt16(in + at));
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(static_cast<float>(in[at + i]), f[i]);
        }
    }
    const float cases[][4] = {{-32768.0f, 32767.0f, -1.7f, 1.7f}, {-0.5f, 0.5f, 12345.9f, -12345.9f}};
    for (const auto& c : cases) {
        int16_t out[6] = {99, 99, 99, 99, 99, 99};
        f4::StoreInt16(out + 1, f4::LoadU(c));
        EXPECT_EQ(99, out[0]);
        EXPECT_EQ(99, out[5]);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(static_cast<int16_t>(c[i]), out[1 + i]) << c[i];
        }
    }
}

// Comparisons, selects, absolute value, negation and ceiling give the scalar results lane by
// lane, the sign of a zero and a NaN's falsity included; Bits puts lane i's truth in bit i.
TEST(Float4, LanesCompareSelectAndRoundUpLikeScalars)
{
    const float a[][4] = {{-0.0f, 1.5f, -2.5f, 8388609.0f},
                          {std::nanf(""), -1e30f, 0.25f, -8388607.5f},
                          {3.0f, -3.0f, 1e-30f, -0.75f}};
    const float b[4] = {0.0f, 1.5f, -3.0f, 2.0f};
    for (const auto& x : a) {
        const f4::Vec va = f4::LoadU(x);
        const f4::Vec vb = f4::LoadU(b);
        float picked[4];
        float absolute[4];
        float negated[4];
        float ceiling[4];
        f4::StoreU(picked, f4::Select(f4::Lt(va, vb), va, vb));
        f4::StoreU(absolute, f4::Abs(va));
        f4::StoreU(negated, f4::Neg(va));
        f4::StoreU(ceiling, f4::Ceil(va));
        int gt = 0;
        int le = 0;
        int either = 0;
        int both = 0;
        for (int i = 0; i < 4; ++i) {
            gt |= (x[i] > b[i] ? 1 : 0) << i;
            le |= (x[i] <= b[i] ? 1 : 0) << i;
            either |= (x[i] > b[i] || x[i] <= b[i] ? 1 : 0) << i;
            both |= (x[i] > b[i] && x[i] < b[i] ? 1 : 0) << i;
            const float p = x[i] < b[i] ? x[i] : b[i];
            EXPECT_EQ(std::signbit(p), std::signbit(picked[i])) << x[i];
            EXPECT_TRUE(p == picked[i] || (std::isnan(p) && std::isnan(picked[i]))) << x[i];
            EXPECT_EQ(std::fabs(x[i]) == absolute[i] || std::isnan(x[i]), true) << x[i];
            EXPECT_FALSE(std::signbit(absolute[i])) << x[i];
            EXPECT_NE(std::signbit(x[i]), std::signbit(negated[i])) << x[i];
            const float c = std::ceil(x[i]);
            EXPECT_TRUE(c == ceiling[i] || (std::isnan(c) && std::isnan(ceiling[i]))) << x[i];
            EXPECT_EQ(std::signbit(c), std::signbit(ceiling[i])) << x[i];
        }
        EXPECT_EQ(gt, f4::Bits(f4::Gt(va, vb)));
        EXPECT_EQ(le, f4::Bits(f4::Le(va, vb)));
        EXPECT_EQ(either, f4::Bits(f4::Or(f4::Gt(va, vb), f4::Le(va, vb))));
        EXPECT_EQ(both, f4::Bits(f4::And(f4::Gt(va, vb), f4::Lt(va, vb))));
    }
}

// Four interleaved pairs split into their first and second members, and are laid back in place.
TEST(Float4, PairsSplitAndInterleave)
{
    float x[9];
    for (int i = 0; i < 9; ++i) {
        x[i] = static_cast<float>(i) + 0.5f;
    }
    f4::Vec first;
    f4::Vec second;
    f4::LoadPairs(x + 1, &first, &second);
    float f[4];
    float s[4];
    f4::StoreU(f, first);
    f4::StoreU(s, second);
    float back[9] = {};
    f4::StorePairs(back + 1, first, second);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(x[1 + 2 * i], f[i]) << i;
        EXPECT_EQ(x[2 + 2 * i], s[i]) << i;
    }
    for (int i = 1; i < 9; ++i) {
        EXPECT_EQ(x[i], back[i]) << i;
    }
    EXPECT_EQ(0.0f, back[0]);
}

// Reverse turns the lane order around; Transpose makes four rows the four columns.
TEST(Float4, LanesReverseAndTranspose)
{
    float m[16];
    for (int i = 0; i < 16; ++i) {
        m[i] = static_cast<float>(i) - 7.25f;
    }
    float r[4];
    f4::StoreU(r, f4::Reverse(f4::LoadU(m)));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m[3 - i], r[i]) << i;
    }
    f4::Vec row[4];
    for (int i = 0; i < 4; ++i) {
        row[i] = f4::LoadU(m + 4 * i);
    }
    f4::Transpose(&row[0], &row[1], &row[2], &row[3]);
    for (int i = 0; i < 4; ++i) {
        float col[4];
        f4::StoreU(col, row[i]);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(m[4 * j + i], col[j]) << i << "," << j;
        }
    }
}

}  // namespace
