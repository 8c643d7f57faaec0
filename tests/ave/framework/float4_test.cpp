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

}  // namespace
