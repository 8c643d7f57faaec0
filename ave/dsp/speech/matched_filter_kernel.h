// The matched-filter kernel of the type-2 delay estimator: one NLMS filter pass over a
// sub-block, in a plain and an SSE2 form that compute the same update (up to the order of
// floating-point summation).
#pragma once

constexpr int kMatchedFilterTaps = 768;

struct MatchedFilterPass {
    const float* history;  // circular far history, newest first
    int historySize;
    int start;  // history index of the far sample aligned with y[0]
    const float* y;
    int count;
    float* taps;
    float stepLimit;
    float excitationThreshold;
    float smoothing;
};

struct MatchedFilterResult {
    float errorSum;
    bool updated;
};

MatchedFilterResult MatchedFilterRunScalar(const MatchedFilterPass& pass);
MatchedFilterResult MatchedFilterRunSse2(const MatchedFilterPass& pass);
bool MatchedFilterHasSse2();
