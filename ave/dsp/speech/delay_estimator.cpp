/*
 * Finds how many blocks the far-end (loudspeaker) signal precedes its echo in the near-end signal
 * and hands back the far block that lines up with each near block. Far audio is queued in three
 * parallel rings (mix, left, right); each near step moves whole blocks from them into a circular
 * history, feeds the mix to one of three estimation cores, smooths the core's delay and picks a
 * history slot with it. The slot depends on the write slot, the lead of the read slot over it and
 * the delay in use, so these must change together. Create must be followed by a successful Init
 * before audio is accepted, and far audio should be added before the near block it belongs to. A
 * core of type 2 or 3 that fails to initialise is replaced by type 1.
 */
#include "ave/dsp/speech/delay_estimator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ave/dsp/speech/delay_estimator_cores.h"
#include "ave/dsp/speech/speech_enhance_verbose.h"
#include "ave/framework/ave_log.h"

namespace {

constexpr int kSlots = kDelayHistorySlots;
constexpr size_t kFarRingSamples = 16000;
constexpr size_t kReframeRingSamples = 288;
constexpr int kLastSlot = kSlots - 1;
constexpr int kLeadLimit = 1 << 20;

// The do/while(0) shape lets the macro stand as one statement inside an if/else. Its arguments are
// evaluated only when verbose logging is on, so they must not have side effects.
#define DE_VERBOSE(...)               \
    do {                              \
        if (SpeechEnhanceVerbose()) { \
            AveLog(__VA_ARGS__);      \
        }                             \
    } while (0)

// C++ remainder takes the sign of the dividend, hence the correction: with 150 slots, -1 % 150 is
// -1 and becomes 149, while 150 becomes 0.
int WrapSlot(int s)
{
    s %= kSlots;
    return s < 0 ? s + kSlots : s;
}

int ClampSlot(int v)
{
    return std::clamp(v, 0, kLastSlot);
}

int MaxAbs(const int16_t* x, int n)
{
    int m = 0;
    for (int i = 0; i < n; ++i) {
        // Widening to int first matters for -32768, whose magnitude 32768 does not fit in int16_t.
        m = std::max(m, std::abs(static_cast<int>(x[i])));
    }
    return m;
}

// Moves the read slot by s blocks, backwards if s is negative, and keeps readLead, its signed
// distance from the newest stored block, in step with it. A move that does not fit the history
// drops the old position and puts the read slot on the newest block.
void MoveReadSlot(DelayEstimator* self, int s)
{
    // The distance forward from read to write slot is taken as 1 to 150, so equal slots count as a
    // full turn of 150. With write 10 and read 4 it is 6, and moves from -144 to 6 are accepted; a
    // move of 7 would pass the write slot and resynchronises instead.
    int d = self->writeSlot - self->readSlot;
    if (d <= 0) {
        d += kSlots;
    }
    if (d - kSlots <= s && s <= d) {
        self->readSlot = WrapSlot(self->readSlot + s);
        // Bounded far beyond anything a history of 150 slots can relate to: never overflows.
        self->readLead = std::clamp(self->readLead + s, -kLeadLimit, kLeadLimit);
    } else {
        self->readSlot = self->writeSlot;
        self->readLead = 0;
    }
}

// History slot of the far block `delay` blocks before the read slot. A read slot that has run
// ahead of the newest stored block would otherwise select a slot not yet rewritten, 150
// blocks old; the newest block is the closest there is.
int AlignedSlot(const DelayEstimator* self, int delay)
{
    // Counting back from the write slot rather than the read slot is what makes the clamp
    // possible. With a delay of 5 and a lead of 1 the lag is 4, the same slot as read slot minus
    // 5; with a delay of 0 and a lead of 3 the lag would be -3 and is held at 0. A targetDelay of
    // -2 counts as 0.
    const int lag = std::clamp(std::max(0, delay) - self->readLead, 0, kLastSlot);
    return WrapSlot(self->writeSlot - lag);
}

// Counts whole blocks only; a partial block stays in the ring until later writes complete it.
int AvailableBlocks(const RingBuffer* ring, int blockLength)
{
    return static_cast<int>(RingBuffer_AvailableRead(ring)) / blockLength;
}

// Reads one block from each far ring and stores it in the next history slot.
void StoreFarBlock(DelayEstimator* self, const int16_t* mix, const int16_t* left, const int16_t* right)
{
    // The write slot advances before the copy, so between calls it names the newest block. The
    // read slot stays put, so its lead over the write slot shrinks by one.
    self->writeSlot = WrapSlot(self->writeSlot + 1);
    self->readLead = std::max(self->readLead - 1, -kLeadLimit);
    const size_t bytes = static_cast<size_t>(self->blockLength) * sizeof(int16_t);
    std::memcpy(self->farHistory[0][self->writeSlot], mix, bytes);
    std::memcpy(self->farHistory[1][self->writeSlot], left, bytes);
    std::memcpy(self->farHistory[2][self->writeSlot], right, bytes);
}

// One block from each far ring. The scratch arrays give the ring somewhere to copy to, but users
// must go through the three pointers, which hold whatever address the ring returned.
struct FarBlock {
    int16_t scratch[3][kDelayMaxBlock];
    const int16_t* mix;
    const int16_t* left;
    const int16_t* right;
};

// All three rings are read by the same amount, just as they are written, so checking the fill of
// farMix is enough for the others and the channels stay aligned.
void ReadFarBlock(DelayEstimator* self, FarBlock& b)
{
    void* p = nullptr;
    const size_t n = static_cast<size_t>(self->blockLength);
    RingBuffer_Read(self->farMix, &p, b.scratch[0], n);
    b.mix = static_cast<const int16_t*>(p);
    RingBuffer_Read(self->farLeft, &p, b.scratch[1], n);
    b.left = static_cast<const int16_t*>(p);
    RingBuffer_Read(self->farRight, &p, b.scratch[2], n);
    b.right = static_cast<const int16_t*>(p);
}

// Shifts the read slot and the stored delays by the same number of blocks, so the far block in use
// does not change. With a lead of 0 and usedDelay 10 the lag is 10; after an offset of 3 it is 13
// - 3, again 10. Only clamping or a resynchronised read slot breaks this equality. Type 2 passes
// false and leaves lastDelay unshifted, because its smoothing does not compare against it.
void ApplyOffsetToTracking(DelayEstimator* self, int a, bool shiftLastDelay)
{
    MoveReadSlot(self, a);
    if (shiftLastDelay) {
        self->lastDelay = ClampSlot(self->lastDelay + a);
    } else {
        self->lastDelay = ClampSlot(self->lastDelay);
    }
    // "No estimate" stays unshifted.
    if (self->targetDelay >= 0) {
        self->targetDelay = ClampSlot(self->targetDelay + a);
    }
    self->usedDelay = ClampSlot(self->usedDelay + a);
}

// A positive offset moves the read slot ahead by that many blocks on the promise that as many
// far blocks wait beyond the ones this step stores anyway. The type-1 and type-2 cores report
// at least 1 with a full history, so the periodic check would move the read slot past the
// newest far block even when nothing waits, and far audio delivered in bursts waits only at
// some steps. An offset is therefore held to the blocks waiting now, and the periodic one to
// the fewest that waited over its period. `advancePending` is 1 when the step still moves the
// read slot once after the offset (type 3).
int SpareFarBlocks(DelayEstimator* self, int farBlocks, int advancePending)
{
    // A negative lead adds room, since blocks already stored lie ahead of the read slot. With 8
    // blocks waiting, a lead of 1 and one advance pending, 6 are spare. The call also lowers the
    // running minimum, so it belongs exactly once in each offset query.
    const int spare = std::max(0, farBlocks - self->readLead - advancePending);
    self->minSpare = std::min(self->minSpare, spare);
    return spare;
}

// Offset compensation of types 1 and 3; returns the queried offset.
int CompensateOffset(DelayEstimator* self, int farBlocks)
{
    const int nearPending = AvailableBlocks(self->nearRingA, self->blockLength);
    const int offset = self->type == 1 ? DelayEstimator1_GetOffset(self->core1)
                                       : DelayEstimator3_QueryOffset(self->core3, nearPending + 1, farBlocks);
    self->lastOffset = offset;
    self->minOffset = std::min(self->minOffset, offset);
    // The count before this query is kept, so the periodic check below first passes on the 101st
    // query after a restart.
    const int q = self->offsetQueries;
    self->offsetQueries += 1;
    const int spare = SpareFarBlocks(self, farBlocks, self->type == 3 ? 1 : 0);
    int limit = spare;
    bool apply = false;
    int a = 0;
    // A large negative offset must persist: 32 queries in a row only count up and the 33rd applies
    // it. Any query above -51 restarts the run.
    if (offset <= -51) {
        if (self->negativeRun < 32) {
            self->negativeRun += 1;
        } else {
            self->negativeRun = 0;
            apply = true;
            a = offset;
        }
    } else {
        self->negativeRun = 0;
        // An offset of 26 blocks or more is applied at once, without waiting for the period to
        // end.
        if (offset >= 26) {
            apply = true;
            a = offset;
        }
        // The periodic check removes a smaller offset that never went away: the minimum over the
        // period is applied if it is positive. Offsets of 4, 9 and 6 would give 4. Since Init sets
        // minOffset to 0, the first period cannot yield a positive minimum and only seeds the next
        // one. The limit is then the fewest spare blocks of the same period, not the current
        // number.
        if (q >= 100 && self->blockCounter >= 2001) {
            if (offset < 26 && self->minOffset > 0) {
                apply = true;
                a = self->minOffset;
                limit = self->minSpare;
                if (self->type == 1) {
                    DE_VERBOSE("[AEC%d] far:%d min:%d\n", self->channel, farBlocks, self->minOffset);
                } else {
                    DE_VERBOSE("[AEC%d] far:%d near:%d, min:%d, block:%d\n", self->channel, farBlocks,
                               nearPending + 1, self->minOffset, self->blockCounter);
                }
            }
            // The new period starts from the current query instead of an empty value, so both
            // minimums are valid from the outset.
            self->minOffset = offset;
            self->minSpare = spare;
            self->offsetQueries = 0;
        }
    }
    // Only forward moves use up waiting blocks, so negative offsets skip the cap. An offset of 30
    // with 12 spare blocks is applied as 12, and with none spare it is dropped.
    if (apply && a > 0) {
        a = std::min(a, limit);
        apply = a > 0;
    }
    if (apply) {
        if (self->type == 1) {
            DE_VERBOSE("[AEC%d] usedDelay:%d->%d, nOffset:%d,[%d|%d],%d\n", self->channel, self->targetDelay,
                       self->targetDelay + a, a, self->usedDelay, self->lastDelay, 25);
            DelayEstimator1_ApplyOffset(self->core1, a);
        } else {
            DE_VERBOSE("[AEC%d] usedDelay:%d->%d, nOffset:%d,[%d|%d],%d block:%d\n", self->channel,
                       self->targetDelay, self->targetDelay + a, a, self->usedDelay, self->lastDelay, 25,
                       self->blockCounter);
            // The core and the tracking below must receive the same capped amount, otherwise the
            // core's next delays would refer to a different read position than the stored ones.
            DelayEstimator3_ApplyOffset(self->core3, a);
        }
        ApplyOffsetToTracking(self, a, true);
    }
    return offset;
}

// Offset compensation of type 2 (no negative branch).
void CompensateOffset2(DelayEstimator* self, int farBlocks)
{
    int offset = 0;
    int second = 0;
    DelayEstimator2_GetOffset(self->core2, &offset, &second);
    self->lastOffset = offset;
    self->minOffset = std::min(self->minOffset, offset);
    const int q = self->offsetQueries;
    self->offsetQueries += 1;
    const int spare = SpareFarBlocks(self, farBlocks, 0);
    int a = 0;
    int limit = spare;
    if (offset >= 26) {
        // Unlike types 1 and 3, a large offset here leaves the period running; its minimums and
        // query count restart only on a query below 26.
        a = offset;
    } else if (q >= 100 && self->blockCounter >= 2001) {
        if (self->minOffset > 0) {
            a = self->minOffset;
            limit = self->minSpare;
            DE_VERBOSE("[AEC%d] far:%d min:%d\n", self->channel, farBlocks, self->minOffset);
        }
        self->minOffset = offset;
        self->minSpare = spare;
        self->offsetQueries = 0;
    }
    a = std::min(a, limit);
    if (a <= 0) {
        return;
    }
    DE_VERBOSE("[AEC%d] delayEstimator -- usedDelay:%d->%d, nOffset:%d,[%d|%d]\n", self->channel,
               self->targetDelay, self->targetDelay + a, a, self->usedDelay, self->lastDelay);
    // The amount is passed by pointer and read again afterwards, so the tracking follows the value
    // the core leaves in it, and only if the core returns 0.
    if (DelayEstimator2_ApplyOffset(self->core2, &a) == 0) {
        ApplyOffsetToTracking(self, a, false);
    }
}

// Maintains the delay shown to callers, apart from the one used for alignment. A raw delay must
// repeat unchanged before it is published, and invalid input withdraws the published value at
// once.
void UpdateReport(DelayEstimator* self, int delay, int offset, int valid)
{
    // Type 3 relies on the validity flag its core supplies. The other types require that both far
    // and near audio have been loud enough at least once since Init.
    const bool invalid =
        delay < 0 || (self->type == 3 ? valid == 0 : (self->farSilent != 0 || self->nearSilent != 0));
    if (invalid) {
        self->candidate = -1;
        self->reportedDelay = -1;
        self->lastReportedRaw = -1;
        return;
    }
    const int d = delay + self->typeOffset;
    if (d + offset < 0) {
        return;
    }
    // The first sight of a value counts as 0, so a threshold of 400 is passed on the 402nd
    // matching call. Clearing candidate to -1 is enough to restart the count, because d is not
    // negative here.
    self->candidateCount = d == self->candidate ? self->candidateCount + 1 : 0;
    self->candidate = d;
    if (self->candidateCount > self->reportThreshold) {
        // Once something is reported, raw delays within 2 blocks of the last reported one are
        // ignored: after 20, values from 18 to 22 change nothing. The raw value is stored apart
        // from the sum so that a changing offset does not disturb this comparison.
        if (self->reportedDelay >= 0 && d >= self->lastReportedRaw - 2 && d <= self->lastReportedRaw + 2) {
            return;
        }
        DE_VERBOSE("[AEC%d] delayEstimator -- deviceDelay:%d->%d, delay:%d, offset:%d, cnt:%d\n",
                   self->channel, self->reportedDelay, d + offset, d, offset, self->blockCounter);
        self->lastReportedRaw = d;
        self->reportedDelay = d + offset;
    }
}

// Steps 5 to 7 of a near block: fallback, smoothing into targetDelay, applying it.
void SmoothDelay(DelayEstimator* self, int delay, int offset, bool firstOnEntry)
{
    int d = delay;
    // The value -2 stands for no estimate yet; callers have already returned on -1. Without a
    // device latency a fixed 50 blocks is used, which is 200 ms for 64-sample blocks at 16 kHz.
    if (d == -2) {
        if (self->deviceLatencyMs < 0) {
            d = 50;
        } else {
            if (self->fallbackDelay < 0) {
                // Converts milliseconds to blocks: 200 ms at 16 kHz with 64-sample blocks gives
                // 200 * 16000 / 64000 = 50, less the offsets. The result is computed once and kept
                // until the next Init, so later offsets do not move the fallback.
                const int blocks = self->deviceLatencyMs * self->sampleRate / (self->blockLength * 1000);
                self->fallbackDelay = std::max(0, blocks - (self->typeOffset + offset));
            }
            d = self->fallbackDelay;
        }
    } else {
        // The flag is cleared by the first real estimate, which is why each step saves it before
        // calling here. While only the fallback is in use it stays 1, and type 1 then cannot build
        // up stability.
        self->firstEstimate = 0;
    }
    switch (self->type) {
        case 1: {
            // Type 1 follows each new delay until it has repeated long enough to lock. From then
            // on a changed delay only restarts the count, and the target stays where it is.
            if (d != self->lastDelay || self->firstEstimate == 1) {
                self->stableCount = 0;
                self->lastDelay = d;
                if (!self->locked) {
                    self->targetDelay = std::max(0, d - 2);
                }
            } else {
                const int c = self->stableCount;
                self->stableCount += 1;
                if (!self->locked) {
                    self->targetDelay = std::max(0, d - 2);
                    // The count before the increment is tested, so the lock falls on the 201st
                    // repeat of the same delay.
                    if (c >= 200) {
                        self->locked = 1;
                    }
                } else if (c >= 96 && !(self->targetDelay >= d - 2 && self->targetDelay <= d - 1)) {
                    self->targetDelay = std::max(0, d - 2);
                }
            }
            break;
        }
        case 2:
            // Type 2 tolerates a target one block below the estimate: for d = 10, both 9 and 10
            // are kept and anything else becomes 10.
            if (!(self->targetDelay >= 0 && self->targetDelay >= d - 1 && self->targetDelay <= d)) {
                self->targetDelay = std::max(0, d);
            }
            self->lastDelay = d;
            break;
        default:
            // Type 3 keeps a target 1 to 3 blocks below the estimate and otherwise recentres it at
            // 2 below. For d = 10, targets 7 to 9 stay and 11 becomes 8, so a wobble of one block
            // around the centre causes no jump.
            if (!(self->targetDelay >= 0 && self->targetDelay >= d - 3 && self->targetDelay <= d - 1)) {
                self->targetDelay = std::max(0, d - 2);
            }
            self->lastDelay = d;
            break;
    }
    // The history holds no older block than this, so larger delays are cut to its oldest slot.
    self->targetDelay = std::min(self->targetDelay, kLastSlot);
    if (self->usedDelay != self->targetDelay) {
        // Marks a change of delay made in a step that began before any real estimate, including
        // the switch to the fallback. In this code only Init clears the mark.
        if (firstOnEntry) {
            self->delayJumped = 1;
        }
        if (self->type == 2) {
            DE_VERBOSE("[AEC%d] DelayEstimator -- usedDelay:%d->%d cnt:%d\n", self->channel, self->usedDelay,
                       self->targetDelay, self->blockCounter);
        } else {
            DE_VERBOSE("[AEC%d] usedDelay:%d->%d cnt:%d offset:%d delay:%d\n", self->channel, self->usedDelay,
                       self->targetDelay, self->blockCounter, offset, d);
        }
        self->usedDelay = self->targetDelay;
    }
}

const int16_t* AlignedMix(const DelayEstimator* self)
{
    return self->farHistory[0][AlignedSlot(self, self->usedDelay)];
}

// Low band (64 samples) of a 32 kHz block, or the block itself.
const int16_t* Type1Input(DelayEstimator* self, const int16_t* block, int32_t state[2][6], int16_t* lowBand)
{
    if (self->sampleRate != 32000) {
        return block;
    }
    int16_t high[64];
    // The filter state carries over from block to block, so near and far need separate states and
    // their blocks must pass in order. The high band is discarded, leaving 64 samples to analyse
    // at 32 kHz as at the lower rates.
    DelayEstimator_SplitBands(block, lowBand, high, state[0], state[1]);
    return lowBand;
}

// Works on spectra of 128-sample windows that overlap by half: each new block fills the upper 64
// samples, and the upper half then moves down for the next one. Far blocks go in before the near
// block is matched, so the core can relate it to the newest far audio.
const int16_t* StepType1(DelayEstimator* self, const int16_t* near, int /*count*/, int16_t* /*outBuffer*/)
{
    const bool firstOnEntry = self->firstEstimate == 1;
    self->blockCounter += 1;
    const int farBlocks = AvailableBlocks(self->farMix, self->blockLength);
    int offset = 0;
    // Until the 500th step nothing moves while no far audio waits. After that the read slot
    // advances even without far blocks and may run ahead of the write slot. Type 1 advances before
    // compensating, so no advance is pending when the spare blocks are counted.
    if (self->blockCounter >= 500 || farBlocks >= 1) {
        MoveReadSlot(self, DelayEstimator1_Advance(self->core1, farBlocks));
        offset = CompensateOffset(self, farBlocks);
    }
    uint16_t magnitudes[65];
    int16_t complexOut[130];
    int32_t sum = 0;
    int16_t low[64];
    while (static_cast<int>(RingBuffer_AvailableRead(self->farMix)) >= self->blockLength) {
        FarBlock b;
        ReadFarBlock(self, b);
        std::memcpy(self->farWindow + 64, Type1Input(self, b.mix, self->farSplitState, low),
                    64 * sizeof(int16_t));
        const int q = DelayEstimator_ComputeSpectrum(self->farWindow, complexOut, magnitudes, &sum);
        const int r = DelayEstimator1_AddFar(self->core1, magnitudes, 65, q);
        if (r < 0) {
            return nullptr;
        }
        StoreFarBlock(self, b.mix, b.left, b.right);
        std::memcpy(self->farWindow, self->farWindow + 64, 64 * sizeof(int16_t));
        // A result of 0 from the core ends the intake for this step, leaving further blocks
        // queued; a positive one keeps draining the ring.
        if (r == 0) {
            break;
        }
    }
    std::memcpy(self->nearWindow + 64, Type1Input(self, near, self->nearSplitState, low),
                64 * sizeof(int16_t));
    const int q = DelayEstimator_ComputeSpectrum(self->nearWindow, complexOut, magnitudes, &sum);
    const int delay = DelayEstimator1_Process(self->core1, magnitudes, 65, q);
    offset = DelayEstimator1_GetOffset(self->core1);
    UpdateReport(self, delay, offset, 0);
    if (delay == -1) {
        return nullptr;
    }
    SmoothDelay(self, delay, offset, firstOnEntry);
    std::memcpy(self->nearWindow, self->nearWindow + 64, 64 * sizeof(int16_t));
    return AlignedMix(self);
}

const int16_t* StepType2Block(DelayEstimator* self, const int16_t* near)
{
    const bool firstOnEntry = self->firstEstimate == 1;
    self->blockCounter += 1;
    const int farBlocks = AvailableBlocks(self->farMix, self->blockLength);
    if (self->blockCounter >= 500 || farBlocks >= 1) {
        MoveReadSlot(self, DelayEstimator2_Advance(self->core2, farBlocks));
        CompensateOffset2(self, farBlocks);
    }
    // If no far block completes this step, the current target serves as the estimate. After Init
    // that is -2 and leads to the fallback; later it lies within the range type 2 keeps, so the
    // delay stays unchanged.
    int delay = self->targetDelay;
    int offset = 0;
    while (static_cast<int>(RingBuffer_AvailableRead(self->farMix)) >= self->blockLength) {
        FarBlock b;
        ReadFarBlock(self, b);
        const int r = DelayEstimator2_AddFar(self->core2, b.mix, self->blockLength);
        StoreFarBlock(self, b.mix, b.left, b.right);
        // The near block is matched only when the core returns 0 for a far block, and at most once
        // per step.
        if (r == 0) {
            delay = DelayEstimator2_Process(self->core2, near, self->blockLength);
            int second = 0;
            DelayEstimator2_GetOffset(self->core2, &offset, &second);
            UpdateReport(self, delay, offset, 0);
            break;
        }
    }
    if (delay == -1) {
        return nullptr;
    }
    SmoothDelay(self, delay, offset, firstOnEntry);
    return AlignedMix(self);
}

const int16_t* StepType2(DelayEstimator* self, const int16_t* near, int count, int16_t* outBuffer)
{
    const int bl = self->blockLength;
    // A near buffer may hold several estimator blocks: at 8 kHz a type-2 block is 32 samples, so
    // 64 samples make two steps. Samples beyond the last whole block are ignored, and fewer than
    // one block yields null.
    const int blocks = std::min(count / bl, kDelayMaxBlock / bl);
    const int16_t* result = nullptr;
    for (int i = 0; i < blocks; ++i) {
        result = StepType2Block(self, near + i * bl);
        if (result == nullptr) {
            return nullptr;
        }
        if (blocks > 1) {
            // Each part of the canceller's block takes the far block aligned with it.
            const int slot = AlignedSlot(self, self->usedDelay);
            for (int k = 0; k < 3; ++k) {
                std::memcpy(self->alignedBlocks[k] + i * bl, self->farHistory[k][slot],
                            static_cast<size_t>(bl) * sizeof(int16_t));
            }
        }
    }
    if (blocks <= 1) {
        return result;
    }
    // Set only once every part has been copied. A failure halfway leaves the flag at 0, so
    // GetAlignedFarend does not hand out a half-filled block.
    self->alignedAssembled = 1;
    // outBuffer is filled only when several blocks were assembled; with a single block the result
    // points into the history. Callers must therefore use the returned pointer and not assume
    // their buffer was written.
    if (outBuffer == nullptr) {
        return self->alignedBlocks[0];
    }
    std::memcpy(outBuffer, self->alignedBlocks[0], static_cast<size_t>(blocks * bl) * sizeof(int16_t));
    return outBuffer;
}

const int16_t* StepType3(DelayEstimator* self, const int16_t* near, int /*count*/, int16_t* /*outBuffer*/)
{
    const bool firstOnEntry = self->firstEstimate == 1;
    self->blockCounter += 1;
    const int farBlocks = AvailableBlocks(self->farMix, self->blockLength);
    if (self->blockCounter >= 500 || farBlocks >= 1) {
        // Compensation comes before the advance here, the reverse of types 1 and 2. That is why
        // SpareFarBlocks sets one block aside for type 3.
        CompensateOffset(self, farBlocks);
        MoveReadSlot(self, DelayEstimator3_Advance(self->core3));
    }
    while (static_cast<int>(RingBuffer_AvailableRead(self->farMix)) >= self->blockLength) {
        FarBlock b;
        ReadFarBlock(self, b);
        const int r = DelayEstimator3_AddFar(self->core3, b.mix);
        if (r < 0) {
            return nullptr;
        }
        StoreFarBlock(self, b.mix, b.left, b.right);
        if (r == 0) {
            break;
        }
    }
    // The core receives locked by pointer; its value then decides whether the delay may be
    // reported and is what IsStable returns.
    const int delay = DelayEstimator3_Process(self->core3, near, &self->locked);
    const int offset = DelayEstimator3_GetOffset(self->core3);
    UpdateReport(self, delay, offset, self->locked);
    if (delay == -1) {
        return nullptr;
    }
    SmoothDelay(self, delay, offset, firstOnEntry);
    return AlignedMix(self);
}

// Passes far audio through without estimating. Read and write slots advance together, so the lead
// ends each step unchanged and the newest block is returned; if no far block is waiting, the
// previous one is repeated.
const int16_t* StepNone(DelayEstimator* self, const int16_t* /*near*/, int /*count*/, int16_t* /*outBuffer*/)
{
    if (static_cast<int>(RingBuffer_AvailableRead(self->farMix)) >= self->blockLength) {
        FarBlock b;
        ReadFarBlock(self, b);
        self->readSlot = WrapSlot(self->readSlot + 1);
        self->readLead += 1;
        StoreFarBlock(self, b.mix, b.left, b.right);
    }
    self->targetDelay = 0;
    self->usedDelay = 0;
    self->candidate = -1;
    self->reportedDelay = -1;
    self->lastReportedRaw = -1;
    return self->farHistory[0][self->readSlot];
}

void FreeCore(DelayEstimator* self)
{
    DelayEstimator3_Free(self->core3);
    DelayEstimator2_Free(self->core2);
    DelayEstimator1_Free(self->core1);
    // Clearing the pointers matters because the object outlives this call when Init falls back to
    // type 1. If creating the new core then fails, a later DelayEstimator_Free passes through here
    // again.
    self->core1 = nullptr;
    self->core2 = nullptr;
    self->core3 = nullptr;
}

// Type, step function and offset have to change together: type 2 carries an offset of 2 that would
// otherwise distort type 1's reports. The change outlasts later calls to Init.
void UseType1(DelayEstimator* self)
{
    self->type = 1;
    self->step = StepType1;
    self->typeOffset = 0;
}

}  // namespace

int DelayEstimator_Create(DelayEstimator** handle, int channel, int type)
{
    if (handle == nullptr) {
        return -1;
    }
    *handle = nullptr;
    // Zeroed memory leaves ring and core pointers null, so when the chain of creations below stops
    // early, the shared cleanup path can release what exists.
    auto* self = static_cast<DelayEstimator*>(std::calloc(1, sizeof(DelayEstimator)));
    if (self == nullptr) {
        return -1;
    }
    self->type = type;
    switch (type) {
        case 1: self->step = StepType1; break;
        case 2:
            self->step = StepType2;
            self->typeOffset = 2;
            break;
        case 3: self->step = StepType3; break;
        default: self->step = StepNone; break;
    }
    AveLog("[AEC%d] DelayEstimator_Create type[%d]\n", channel, type);
    bool ok = RingBuffer_Create(&self->farMix, kFarRingSamples, sizeof(int16_t)) == 0 &&
              RingBuffer_Create(&self->farLeft, kFarRingSamples, sizeof(int16_t)) == 0 &&
              RingBuffer_Create(&self->farRight, kFarRingSamples, sizeof(int16_t)) == 0 &&
              RingBuffer_Create(&self->nearRingB, kReframeRingSamples, sizeof(int16_t)) == 0 &&
              RingBuffer_Create(&self->nearRingA, kReframeRingSamples, sizeof(int16_t)) == 0 &&
              RingBuffer_Create(&self->outRingA, kReframeRingSamples, sizeof(float)) == 0 &&
              RingBuffer_Create(&self->outRingB, kReframeRingSamples, sizeof(float)) == 0;
    if (ok) {
        if (type == 2) {
            self->core2 = DelayEstimator2_Create(channel);
            ok = self->core2 != nullptr;
        } else if (type == 3) {
            self->core3 = DelayEstimator3_Create(kSlots, channel);
            ok = self->core3 != nullptr;
        } else {
            // Types other than 2 and 3 get this core, including those that run StepNone, and Init
            // initialises it for them too.
            self->core1 = DelayEstimator1_Create(65, kSlots, 0, channel);
            ok = self->core1 != nullptr;
        }
    }
    if (!ok) {
        DelayEstimator_Free(self);
        return -1;
    }
    self->channel = static_cast<uint8_t>(channel);
    self->fallbackDelay = -1;
    self->reportedDelay = -1;
    self->deviceLatencyMs = -1;
    self->initialised = 0;
    // The object is not usable yet, but a non-zero rate and block length keep divisions by them
    // valid before Init.
    self->sampleRate = 1000;
    self->farChannels = 1;
    self->blockLength = 64;
    *handle = self;
    return 0;
}

int DelayEstimator_Free(DelayEstimator* self)
{
    if (self == nullptr) {
        return -1;
    }
    RingBuffer_Free(self->farMix);
    RingBuffer_Free(self->farLeft);
    RingBuffer_Free(self->farRight);
    RingBuffer_Free(self->nearRingB);
    RingBuffer_Free(self->nearRingA);
    RingBuffer_Free(self->outRingA);
    RingBuffer_Free(self->outRingB);
    FreeCore(self);
    std::free(self);
    return 0;
}

int DelayEstimator_Init(DelayEstimator* self, int sampleRate)
{
    if (self == nullptr) {
        return -1;
    }
    DE_VERBOSE("[AEC%d] DelayEstimator_Init. sr:%d\n", self->channel, sampleRate);
    self->sampleRate = sampleRate;
    // Cleared first and set only at the very end, so after a failed Init the other calls refuse to
    // work on half-reset state.
    self->initialised = 0;
    if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000) {
        return -1;
    }
    self->farChannels = 1;
    RingBuffer* rings[] = {self->farMix,    self->farLeft,  self->farRight, self->nearRingB,
                           self->nearRingA, self->outRingA, self->outRingB};
    for (RingBuffer* ring : rings) {
        RingBuffer_Init(ring);
    }
    std::memset(self->farHistory, 0, sizeof(self->farHistory));
    std::memset(self->farWindow, 0, sizeof(self->farWindow));
    std::memset(self->nearWindow, 0, sizeof(self->nearWindow));
    bool fallback = false;
    if (self->type == 3) {
        if (DelayEstimator3_Init(self->core3, sampleRate) != 0) {
            AveLog("[AEC%d] DelayEstimator3_Init Failed. type rollback:%d->%d.\n", self->channel, 3, 1);
            fallback = true;
        }
    } else if (self->type == 2) {
        if (DelayEstimator2_Init(self->core2, sampleRate) != 0) {
            AveLog("[AEC%d] DelayEstimator2_Init Failed, type rollback:%d->%d.\n", self->channel, 2, 1);
            fallback = true;
        }
    }
    // The fallback is settled before the block length is chosen, because that depends on the final
    // type: at 8 kHz type 2 uses 32 samples and type 1 uses 64.
    if (fallback) {
        FreeCore(self);
        UseType1(self);
        self->core1 = DelayEstimator1_Create(65, kSlots, 0, self->channel);
        if (self->core1 == nullptr) {
            return -1;
        }
    }
    if (self->type != 2 && self->type != 3) {
        if (DelayEstimator1_Init(self->core1, sampleRate) != 0) {
            AveLog("[AEC%d] DelayEstimator_Init Failed, type :%d.\n", self->channel, 1);
            return -1;
        }
    }
    self->readSlot = kLastSlot;
    // Starting both slots at the last position makes the first stored block land in slot 0.
    self->writeSlot = kLastSlot;
    self->readLead = 0;
    self->alignedAssembled = 0;
    self->lastDelay = 0;
    self->stableCount = 0;
    self->locked = 0;
    self->targetDelay = -2;
    self->usedDelay = 0;
    // The device latency itself survives Init; only the delay derived from it is recomputed.
    self->fallbackDelay = -1;
    self->reportedDelay = -1;
    self->lastReportedRaw = -1;
    self->candidate = -1;
    self->candidateCount = 0;
    self->reportThreshold = 400;
    self->farSilent = 1;
    self->nearSilent = 1;
    self->firstEstimate = 1;
    self->blockCounter = 0;
    if (sampleRate == 8000) {
        self->blockLength = self->type == 2 ? 32 : 64;
        if (self->type != 2) {
            // An 8 kHz block of 64 samples lasts 8 ms instead of 4 ms, so half the threshold keeps
            // the wait near 1.6 s: 202 calls of 8 ms against 402 of 4 ms.
            self->reportThreshold = 200;
        }
    } else {
        self->blockLength = sampleRate == 16000 ? 64 : 128;
    }
    self->minOffset = 0;
    self->minSpare = 0;
    self->lastOffset = 0;
    self->offsetQueries = 0;
    std::memset(self->nearSplitState, 0, sizeof(self->nearSplitState));
    std::memset(self->farSplitState, 0, sizeof(self->farSplitState));
    self->negativeRun = 0;
    self->delayJumped = 0;
    self->initialised = 1;
    return 0;
}

int setDeviceLatency(DelayEstimator* self, int ms)
{
    if (self == nullptr || !self->initialised) {
        return -1;
    }
    // Values outside 1 to 599 ms are stored as -1, which selects the fixed fallback of 50 blocks.
    // This still returns 0.
    self->deviceLatencyMs = ms >= 1 && ms <= 599 ? ms : -1;
    DE_VERBOSE("[AEC%d] setDeviceLatency: %d ms\n", self->channel, ms);
    return 0;
}

int DelayEstimator_AddFarend(DelayEstimator* self, const int16_t* samples, int16_t samplesPerChannel,
                             int16_t channels)
{
    if (self == nullptr || samples == nullptr || !self->initialised) {
        return -1;
    }
    const int n = samplesPerChannel;
    if (n <= 0) {
        return 0;
    }
    // A one-way latch: the first peak of 51 or more clears it, and it is not tested again until
    // Init.
    if (self->farSilent == 1) {
        self->farSilent = MaxAbs(samples, n) < 51 ? 1 : 0;
    }
    if (channels != self->farChannels) {
        self->farChannels = channels;
        AveLog("[INfo] DelayEst -- farend channels changed: %d.\n", channels);
    }
    // Mono audio goes into all three rings, so later steps need no special case and the rings keep
    // equal fill.
    if (channels < 2) {
        RingBuffer_Write(self->farMix, samples, static_cast<size_t>(n));
        RingBuffer_Write(self->farLeft, samples, static_cast<size_t>(n));
        RingBuffer_Write(self->farRight, samples, static_cast<size_t>(n));
        return 0;
    }
    int16_t mix[256];
    int16_t left[256];
    int16_t right[256];
    // Splitting in pieces of 256 frames lets fixed stack buffers serve any input length. The
    // stride is the channel count, but only the first two channels are used.
    for (int start = 0; start < n; start += 256) {
        const int len = std::min(256, n - start);
        for (int i = 0; i < len; ++i) {
            const int16_t* frame = samples + static_cast<size_t>(start + i) * channels;
            left[i] = frame[0];
            right[i] = frame[1];
            // The sum is formed in int, so two samples of 32767 give 65534 and halve to 32767
            // without overflow.
            mix[i] = static_cast<int16_t>((frame[0] + frame[1]) >> 1);
        }
        RingBuffer_Write(self->farMix, mix, static_cast<size_t>(len));
        RingBuffer_Write(self->farLeft, left, static_cast<size_t>(len));
        RingBuffer_Write(self->farRight, right, static_cast<size_t>(len));
    }
    return 0;
}

// Runs the step chosen by type and returns the aligned far mix, or null when there is none. Type 1
// reads a full block from near whatever count says, so the buffer must hold at least one. The
// result may point into the estimator's own storage, which later calls overwrite.
const int16_t* DelayEstimator_Process(DelayEstimator* self, const int16_t* near, int count,
                                      int16_t* outBuffer)
{
    if (self == nullptr || !self->initialised || near == nullptr) {
        return nullptr;
    }
    if (self->nearSilent == 1) {
        self->nearSilent = MaxAbs(near, count) < 51 ? 1 : 0;
    }
    // Without this, GetAlignedFarend could return a block assembled for an earlier near block.
    self->alignedAssembled = 0;
    return self->step(self, near, count, outBuffer);
}

void DelayEstimator_GetAlignedFarend(DelayEstimator* self, const int16_t** left, const int16_t** right,
                                     const int16_t** mix, int* farChannels)
{
    if (self == nullptr || !self->initialised) {
        return;
    }
    // Meant to follow Process, which leaves targetDelay equal to usedDelay, so all three channels
    // come from the same slot as the block it returned. The pointers lead into the estimator and
    // must not outlive it.
    const int slot = AlignedSlot(self, self->targetDelay);
    const int16_t* blocks[3] = {self->farHistory[0][slot], self->farHistory[1][slot],
                                self->farHistory[2][slot]};
    if (self->alignedAssembled) {
        for (int k = 0; k < 3; ++k) {
            blocks[k] = self->alignedBlocks[k];
        }
    }
    if (left != nullptr) {
        *left = blocks[1];
    }
    if (right != nullptr) {
        *right = blocks[2];
    }
    if (mix != nullptr) {
        *mix = blocks[0];
    }
    if (farChannels != nullptr) {
        *farChannels = self->farChannels;
    }
}

int DelayEstimator_IsStable(const DelayEstimator* self)
{
    // Type 1 also uses locked, but only for its own smoothing, so it reports 0 here.
    if (self == nullptr || !self->initialised || self->type != 3) {
        return 0;
    }
    return self->locked;
}

int DelayEstimator_GetDelay(const DelayEstimator* self, int* delayMs, int* second)
{
    if (self == nullptr || !self->initialised) {
        return -1;
    }
    if (delayMs != nullptr) {
        // Blocks become milliseconds: 25 blocks of 64 samples at 16 kHz give 25 * 64 * 1000 /
        // 16000 = 100. While nothing is reported the output is -1, yet the call still returns 0;
        // the second output is in blocks, not milliseconds.
        if (self->reportedDelay < 0 || self->sampleRate <= 0) {
            *delayMs = -1;
        } else {
            *delayMs = self->reportedDelay * self->blockLength * 1000 / self->sampleRate;
        }
    }
    if (second != nullptr) {
        *second = self->lastOffset;
    }
    return 0;
}
