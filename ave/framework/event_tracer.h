// Routes stream events by type to three break trace processors, which track per channel
// whether a media stream has stalled and report the beginning, end or cancellation of a break.
#pragma once

#include <cstdint>
#include <memory>

#include "ave/framework/delegate.h"
#include "ave/framework/service.h"

namespace VAV {

constexpr int kTraceEventTypes = 24;

struct TraceEvent {
    int32_t type;
    int32_t channel;
};

// Report: (source kind, code, channel).
using TraceReportDelegate = Delegate<int, int, int>;

class ITraceProcessor {
public:
    virtual ~ITraceProcessor() = default;
    virtual int OnTraceEvent(const TraceEvent* event) = 0;
};

class CBreakTraceProcessor : public ITraceProcessor {
public:
    struct ChannelState {
        uint8_t breakMark = 0;
        uint8_t muteMark = 0;
        int32_t mask = 7;
        uint8_t firstFrame = 0;
    };

    // Reads max_channels (6), jitter_break_version (1) and net_first_frame_version (0).
    CBreakTraceProcessor();
    ~CBreakTraceProcessor() override;
    CBreakTraceProcessor(const CBreakTraceProcessor&) = delete;
    CBreakTraceProcessor& operator=(const CBreakTraceProcessor&) = delete;

    int OnTraceEvent(const TraceEvent*) override { return 0; }

    int ChannelCount() const { return channelCount_; }
    // Null for a channel outside the array.
    const ChannelState* Channel(int channel) const { return StateOf(channel); }

    TraceReportDelegate report;

protected:
    ChannelState* StateOf(int channel) const
    {
        return channel >= 0 && channel < channelCount_ ? &states_[channel] : nullptr;
    }
    void Report(int kind, int code, int channel) { report(kind, code, channel); }
    bool Cancellable(const ChannelState& s) const { return s.breakMark != 0 && jitterBreakVersion_ != 0; }

    std::unique_ptr<ChannelState[]> states_;
    int channelCount_ = 0;
    int jitterBreakVersion_ = 1;
    int netFirstFrameVersion_ = 0;
};

class CVideoBreakTraceProcessor : public CBreakTraceProcessor {
public:
    static constexpr int kSourceKind = 3;
    int OnTraceEvent(const TraceEvent* event) override;
};

class CAudioBreakTraceProcessor : public CBreakTraceProcessor {
public:
    static constexpr int kSourceKind = 4;
    int OnTraceEvent(const TraceEvent* event) override;
};

class CSocketBreakTraceProcessor : public CBreakTraceProcessor {
public:
    static constexpr int kSourceKind = 5;
    int OnTraceEvent(const TraceEvent* event) override;
};

class CEventTracer : public IService {
public:
    CEventTracer();

    // Hands the event to the processors subscribed to its type, in order. Types outside
    // 0..23 are ignored. Not locked: deliver from one thread at a time.
    int OnTraceEvent(const TraceEvent* event);

    CVideoBreakTraceProcessor& Video() { return video_; }
    CAudioBreakTraceProcessor& Audio() { return audio_; }
    CSocketBreakTraceProcessor& Socket() { return socket_; }

private:
    void Subscribe(int type, ITraceProcessor* processor);

    ITraceProcessor* lists_[kTraceEventTypes][2] = {};
    int listLength_[kTraceEventTypes] = {};
    CVideoBreakTraceProcessor video_;
    CAudioBreakTraceProcessor audio_;
    CSocketBreakTraceProcessor socket_;
};

}  // namespace VAV
