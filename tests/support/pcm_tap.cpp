/*
 * Hands a module three callbacks bound to this tap and appends what arrives to plain vectors for
 * the test to read. The tap must outlive the sink's use, and nothing here locks the vectors.
 */
#include "tests/support/pcm_tap.h"

#include <cstring>

#include "ave/framework/data_buffer.h"

namespace qeptest {

VAV::SinkRecord PcmTap::Sink()
{
    VAV::SinkRecord r;
    r.data = VAV::DataDelegate::Bind(this, &PcmTap::OnData);
    r.format = VAV::FormatDelegate::Bind(this, &PcmTap::OnFormat);
    r.event = VAV::EventDelegate::Bind(this, &PcmTap::OnEvent);
    return r;
}

void PcmTap::Clear()
{
    pcm.clear();
    formats.clear();
    frames.clear();
    events.clear();
}

int PcmTap::OnData(VAV::IDataBuffer* frame, intptr_t /*arg*/)
{
    if (frame == nullptr) return -1;
    const int bytes = frame->planeLength[0];
    const auto* s = reinterpret_cast<const int16_t*>(frame->plane[0]);
    // The length is in bytes: 640 bytes append 320 samples. A frame without data adds no samples
    // but is still logged below.
    if (s != nullptr && bytes > 0) pcm.insert(pcm.end(), s, s + bytes / 2);
    frames.push_back(FrameInfo{frame->pts, frame->voiceMark, frame->flags, bytes});
    return 0;
}

int PcmTap::OnFormat(VAV::AudioFormatRecord* format)
{
    Format f;
    format->GetAudio(&f.codec, &f.rate, &f.channels, &f.samplesPerFrame, nullptr, nullptr, &f.api);
    // A record that arrives after three frames stores 3, so it precedes frames[3].
    f.beforeFrame = frames.size();
    formats.push_back(f);
    return 0;
}

int PcmTap::OnEvent(VAV::EventRecord* event, intptr_t /*arg*/)
{
    int32_t type = 0;
    std::memcpy(&type, static_cast<const void*>(event), sizeof(type));
    events.push_back(type);
    return 0;
}

}  // namespace qeptest
