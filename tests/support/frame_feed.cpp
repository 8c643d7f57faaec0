/*
 * Cuts PCM into 10 ms buffers and hands them one by one to a sink's delegates, with the running
 * timestamp kept in the feed between calls. Events reach the sink through their own delegate.
 * Thread names are read from procfs.
 */
#include "tests/support/frame_feed.h"

#include <dirent.h>

#include <cstdio>
#include <string>

#include "ave/framework/audio_format_record.h"
#include "ave/framework/data_buffer.h"

namespace qeptest {

void PcmFeed::SendFormat(const VAV::SinkRecord& sink) const
{
    VAV::AudioFormatRecord f;
    f.Init();
    f.SetAudio(VAV::kCodecPcmS16, rate, channels, rate / 100, nullptr, 0, 1);
    sink.format(&f);
}

int PcmFeed::Send(const VAV::SinkRecord& sink, const std::vector<int16_t>& pcm)
{
    // The division comes first: 44100 Hz stereo gives 441 * 2 = 882 values. The rate must be at
    // least 100, or the step is zero.
    const size_t step = static_cast<size_t>(rate / 100 * channels);
    int frames = 0;
    for (size_t i = 0; i < pcm.size(); i += step) {
        VAV::CDataBufferImpl f;
        const size_t n = std::min(step, pcm.size() - i);
        // The plane points into the caller's vector, so `pcm` must stay alive and unchanged while
        // the sink reads it.
        f.plane[0] = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + i));
        f.planeLength[0] = static_cast<int32_t>(n * 2);
        f.externalMemory = 1;
        f.flags = VAV::kFrameFlagsCapturePcm;
        f.pts = nextPts;
        f.voiceMark = voiceMark;
        nextPts += 100000;
        sink.data(&f, 0);
        f.FreeMemory();
        ++frames;
    }
    return frames;
}

int SendEvent(const VAV::SinkRecord& sink, int32_t type)
{
    struct {
        int32_t type;
        int32_t pad[7];
    } record{type, {}};
    return sink.event(reinterpret_cast<VAV::EventRecord*>(&record), 0);
}

std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        // A thread can end between the directory read and this open; it is then left out.
        if (FILE* f = fopen(path.c_str(), "r")) {
            char buf[64] = {};
            if (fgets(buf, sizeof(buf), f) != nullptr) {
                std::string s(buf);
                while (!s.empty() && s.back() == '\n') s.pop_back();
                names.push_back(s);
            }
            fclose(f);
        }
    }
    closedir(d);
    return names;
}

}  // namespace qeptest
