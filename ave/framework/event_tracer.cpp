/*
 * Turns numbered trace events into break reports. CEventTracer looks up an event's type in its
 * lists and passes the event to at most two processors, chosen by the subscriptions made in its
 * constructor. The video and audio processors keep a state per channel: mask bits that events set
 * and clear, and breakMark, which is set while a reported break is open. The socket processor
 * keeps no channel state and translates directly.
 */
#include "ave/framework/event_tracer.h"

#include <new>

#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"

namespace VAV {

namespace {

constexpr int kMaskBit1 = 1;
constexpr int kMaskBit2 = 2;
constexpr int kMaskBit4 = 4;
constexpr int kMaskBit8 = 8;
// Bits 1, 2 and 4 together; kMaskBit8 is left out, so a mask of 15 is not equal to this.
constexpr int kMaskAll = 7;
constexpr int kMaxTraceChannels = 1 << 16;  // more is a configuration mistake

}  // namespace

CBreakTraceProcessor::CBreakTraceProcessor()
{
    ConfigStore& config = ConfigStore::Instance();
    const int channels = config.GetWholeNumber("max_channels", 6);
    jitterBreakVersion_ = config.GetInt("jitter_break_version", 1);
    netFirstFrameVersion_ = config.GetInt("net_first_frame_version", 0);
    // The key is settable by the application: zero, negative or absurd counts leave no array,
    // and every event is then ignored.
    if (channels > 0 && channels <= kMaxTraceChannels) {
        // channelCount_ is set only once the array exists, so it never promises channels without
        // storage. The limit itself is accepted: 65536 channels pass, 65537 do not.
        states_.reset(new (std::nothrow) ChannelState[static_cast<size_t>(channels)]);
        if (states_ != nullptr) {
            channelCount_ = channels;
        }
    }
}

CBreakTraceProcessor::~CBreakTraceProcessor() = default;

// A break opens only while all three mask bits are set, and closes either by an end event (report
// 4) or by a cancel (report 16). The report codes are this processor's own: 2 opens a break here
// but ends one in the audio processor.
int CVideoBreakTraceProcessor::OnTraceEvent(const TraceEvent* event)
{
    if (event == nullptr || event->type > 13) {
        return 0;
    }
    ChannelState* s = StateOf(event->channel);
    if (s == nullptr) {
        return 0;
    }
    const int ch = event->channel;
    // Cancellable is asked before the bit is cleared, so it sees the mask as it was when the event
    // came.
    auto cancel = [&](int bit) {
        if (Cancellable(*s)) {
            Report(kSourceKind, 16, ch);
            s->breakMark = 0;
        }
        s->mask &= ~bit;
    };
    switch (event->type) {
        case 0:
            s->breakMark = 0;
            s->mask = kMaskAll;
            break;
        case 1:
        case 9:
            if (s->breakMark != 0) {
                Report(kSourceKind, 4, ch);
                s->breakMark = 0;
            }
            break;
        case 2: s->mask |= kMaskBit1; break;
        case 3: cancel(kMaskBit1); break;
        case 4: s->mask |= kMaskBit2; break;
        case 5: cancel(kMaskBit2); break;
        case 8:
            // Type 8 counts only with mask 7. After type 3 the mask is 6, and the event is ignored
            // until type 2 brings bit 1 back.
            if (s->mask == kMaskAll) {
                Report(kSourceKind, 2, ch);
                s->breakMark = 1;
            }
            break;
        case 12: s->mask |= kMaskBit4; break;
        case 13: cancel(kMaskBit4); break;
        default: break;
    }
    return 0;
}

// Reports 1, 2 and 3 open, end and cancel a break. Where an event both cancels and clears bits,
// the order matters, since Cancellable is given the state as it stands at that moment.
int CAudioBreakTraceProcessor::OnTraceEvent(const TraceEvent* event)
{
    if (event == nullptr || event->type > 23) {
        return 0;
    }
    ChannelState* s = StateOf(event->channel);
    if (s == nullptr) {
        return 0;
    }
    const int ch = event->channel;
    switch (event->type) {
        case 0: *s = ChannelState(); break;
        case 1:
            if (s->breakMark != 0) {
                Report(kSourceKind, 2, ch);
                s->breakMark = 0;
                AveLog("[INFO] Jitter -- PULL_STREAM_END, break end.\n");
            }
            break;
        case 2: s->mask |= kMaskBit1; break;
        case 3:
            if (Cancellable(*s)) {
                Report(kSourceKind, 3, ch);
                s->breakMark = 0;
                AveLog("[INFO] Jitter -- remote STREAM_END, break cancel.\n");
            }
            // Bit 8 goes along with bit 1, because bit 8 alone would be enough for type 10 to open
            // a break.
            s->mask &= ~(kMaskBit1 | kMaskBit8);
            break;
        case 6:
            s->mask |= kMaskBit2 | kMaskBit8;
            AveLog("[INFO] Jitter -- mic open & stream active!\n");
            break;
        case 7:
            // With muteMark 0 and mask 15, bit 8 goes first (mask 7), then the cancel is tried,
            // and bit 2 goes last (mask 5). Bit 2 is thus still set when Cancellable looks.
            if (s->muteMark == 0) {
                s->mask &= ~kMaskBit8;
                AveLog("[INFO] Jitter -- mic close & mic is not mute, set stream inactive!\n");
            }
            if ((s->mask & kMaskBit8) == 0 && Cancellable(*s)) {
                Report(kSourceKind, 3, ch);
                s->breakMark = 0;
                AveLog("[INFO] Jitter -- mic close & stream mute, break cancel.\n");
            }
            AveLog("[INFO] Jitter -- mic close, stream is %d.\n", s->mask & kMaskBit8);
            s->mask &= ~kMaskBit2;
            break;
        case 10:
            // Either bits 1, 2 and 4 exactly, or bit 8 with whatever else: masks 7, 8 and 15 open
            // a break, mask 3 does not.
            if (s->mask == kMaskAll || (s->mask & kMaskBit8) != 0) {
                Report(kSourceKind, 1, ch);
                s->breakMark = 1;
                AveLog("[INFO] Jitter -- stream unmute, set BREAK_BEGIN.\n");
            }
            break;
        case 11:
            if (s->breakMark != 0) {
                Report(kSourceKind, 2, ch);
                s->breakMark = 0;
                AveLog("[INFO] Jitter -- stream unmute, set BREAK_END.\n");
            }
            break;
        case 14:
            s->mask |= kMaskBit4;
            // With a nonzero version, each type 14 allows another first-frame report; with 0 the
            // mark stays as it is.
            if (netFirstFrameVersion_ != 0) {
                s->firstFrame = 0;
            }
            break;
        case 15:
            if (Cancellable(*s)) {
                Report(kSourceKind, 3, ch);
                s->breakMark = 0;
            }
            s->mask &= ~(kMaskBit4 | kMaskBit8);
            break;
        case 16:
            // firstFrame is set before the mask is tested, so an event whose report is held back
            // still uses up the mark. With version 0 the mask plays no part.
            if (s->firstFrame == 0) {
                s->firstFrame = 1;
                if (!(netFirstFrameVersion_ != 0 && s->mask != kMaskAll)) {
                    Report(kSourceKind, 0, ch);
                }
            }
            break;
        case 17: Report(kSourceKind, 4, ch); break;
        case 20:
            if (Cancellable(*s)) {
                Report(kSourceKind, 3, ch);
                s->breakMark = 0;
                AveLog("[INFO] Jitter -- stream mute, break cancel.\n");
            }
            // Cleared after the cancel check. From here type 10 needs mask 7 until type 21 or type
            // 6 sets bit 8 again.
            s->mask &= ~kMaskBit8;
            AveLog("[INFO] Jitter -- stream inactive, stop break event.\n");
            break;
        case 21:
            s->mask |= kMaskBit8;
            AveLog("[INFO] Jitter -- stream active, status break event.\n");
            break;
        case 22: s->muteMark = 1; break;
        case 23: s->muteMark = 0; break;
        default: break;
    }
    return 0;
}

int CSocketBreakTraceProcessor::OnTraceEvent(const TraceEvent* event)
{
    if (event == nullptr) {
        return 0;
    }
    if (event->type == 18) {
        Report(kSourceKind, 0, event->channel);
    } else if (event->type == 19) {
        Report(kSourceKind, 1, event->channel);
    }
    return 0;
}

CEventTracer::CEventTracer() : IService("EventTrace")
{
    // Types 0 to 3 go to two processors, video first, since Subscribe appends and OnTraceEvent
    // walks the list in order.
    for (int type : {0, 1, 2, 3}) {
        Subscribe(type, &video_);
        Subscribe(type, &audio_);
    }
    for (int type : {4, 5, 8, 9, 12, 13}) {
        Subscribe(type, &video_);
    }
    for (int type : {6, 7, 10, 11, 14, 15, 16, 17, 20, 21}) {
        Subscribe(type, &audio_);
    }
    for (int type : {18, 19}) {
        Subscribe(type, &socket_);
    }
}

void CEventTracer::Subscribe(int type, ITraceProcessor* processor)
{
    int& n = listLength_[type];
    // A list holds two processors; a third subscription for the same type is dropped without
    // notice.
    if (n < 2) {
        lists_[type][n++] = processor;
    }
}

int CEventTracer::OnTraceEvent(const TraceEvent* event)
{
    // The type is used as an index below, so it is checked at both ends. A type without
    // subscribers has length 0 and does nothing.
    if (event == nullptr || event->type < 0 || event->type >= kTraceEventTypes) {
        return 0;
    }
    for (int i = 0; i < listLength_[event->type]; ++i) {
        lists_[event->type][i]->OnTraceEvent(event);
    }
    return 0;
}

}  // namespace VAV
