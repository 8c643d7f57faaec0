/*
 * Keeps a table of named integers that callers read and set by audio interface id, and dumps it to
 * a file as name=value lines. The accessors turn an interface id and an extcap flag into a table
 * index, then go through UpdateKey or GetEntry. An update does not write the file: it announces
 * the change count through the delegate, and Flush, which expects that count back, writes once no
 * newer change has arrived. entriesLock_ guards entries, counters and delegate, pathLock_ the path
 * and the file; no method takes one while holding the other.
 */
#include "ave/framework/ve_native_config.h"

#include <cstdio>
#include <cstring>

#include "ave/framework/ave_log.h"

namespace VAV {
namespace {

// A name's position is its entry index, and PairIndex computes positions, so the order is fixed.
// The first 32 names form four blocks of eight: two names per interface, the _extcap one first. A
// missing string would leave a null pointer for the constructor to print.
const char* const kNames[VENativeConfig::kEntryCount] = {
    "device_delay_audioTrack_extcap",
    "device_delay_audioTrack",
    "device_delay_opensles_extcap",
    "device_delay_opensles",
    "device_delay_aaudio_extcap",
    "device_delay_aaudio",
    "device_delay_audioTrackLatency_extcap",
    "device_delay_audioTrackLatency",
    "channel_switch_audioRecord_extcap",
    "channel_switch_audioRecord",
    "channel_switch_opensles_extcap",
    "channel_switch_opensles",
    "channel_switch_aaudio_extcap",
    "channel_switch_aaudio",
    "channel_switch_audioRecordLatency_extcap",
    "channel_switch_audioRecordLatency",
    "agc_analyse_mic_level_audioRecord_extcap",
    "agc_analyse_mic_level_audioRecord",
    "agc_analyse_mic_level_opensles_extcap",
    "agc_analyse_mic_level_opensles",
    "agc_analyse_mic_level_aaudio_extcap",
    "agc_analyse_mic_level_aaudio",
    "agc_analyse_mic_level_audioRecordLatency_extcap",
    "agc_analyse_mic_level_audioRecordLatency",
    "agc_digital_mic_level_audioRecord_extcap",
    "agc_digital_mic_level_audioRecord",
    "agc_digital_mic_level_opensles_extcap",
    "agc_digital_mic_level_opensles",
    "agc_digital_mic_level_aaudio_extcap",
    "agc_digital_mic_level_aaudio",
    "agc_digital_mic_level_audioRecordLatency_extcap",
    "agc_digital_mic_level_audioRecordLatency",
    "hardware_codec_ability",
    "ai_lowlight_capability",
    "max_pkt_size",
    "cam1_exception_cnt",
    "gpu_info",
};

constexpr unsigned kDeviceDelayBase = 0;
constexpr unsigned kAgcDigitalMicLevelBase = 24;
// One past the last valid index. UpdateKey and GetEntry both reject it, so the accessors need no
// check of their own for an unknown interface id.
constexpr unsigned kRefused = VENativeConfig::kEntryCount;

// Row of the render-side pair (device delays) for an interface id, or -1.
int RenderSlot(int api)
{
    switch (api) {
        case VENativeConfig::kAudioTrack: return 0;
        case VENativeConfig::kOpenSles: return 1;
        case VENativeConfig::kAAudio: return 2;
        case VENativeConfig::kAudioTrackLatency: return 3;
        default: return -1;
    }
}

// Row of the capture-side pair (microphone levels) for an interface id, or -1.
int CaptureSlot(int api)
{
    switch (api) {
        case VENativeConfig::kAudioRecord: return 0;
        case VENativeConfig::kOpenSles: return 1;
        case VENativeConfig::kAAudio: return 2;
        case VENativeConfig::kAudioRecordLatency: return 3;
        default: return -1;
    }
}

// Any extcap other than 1 selects the plain name. For the digital microphone level, AAudio is slot
// 2, so extcap 1 gives 24 + 2 * 2 + 0 = 28 (agc_digital_mic_level_aaudio_extcap) and extcap 0
// gives 29.
unsigned PairIndex(unsigned base, int slot, int extcap)
{
    if (slot < 0) {
        return kRefused;
    }
    return base + static_cast<unsigned>(slot) * 2 + (extcap == 1 ? 0 : 1);
}

}  // namespace

VENativeConfig& VENativeConfig::Instance()
{
    static VENativeConfig instance;
    return instance;
}

VENativeConfig::VENativeConfig()
{
    // Rows 37 to 63 have no name and stay zeroed, so Name gives an empty string for them just as
    // it does beyond the table.
    std::memset(names_, 0, sizeof(names_));
    for (int i = 0; i < kEntryCount; ++i) {
        std::snprintf(names_[i], kNameSize, "%s", kNames[i]);
    }
}

// Writes changes that no Flush has settled. The lock is released first because WriteFile takes
// entriesLock_ itself and std::mutex is not recursive.
VENativeConfig::~VENativeConfig()
{
    bool write = false;
    {
        std::lock_guard<std::mutex> lock(entriesLock_);
        pending_ = 0;
        if (changeCount_ != flushedCount_) {
            flushedCount_ = changeCount_;
            write = true;
        }
    }
    if (write) {
        WriteFile();
    }
}

const char* VENativeConfig::Name(unsigned index) const
{
    return index < static_cast<unsigned>(kTableRows) ? names_[index] : "";
}

// Gives 0 for a refused index too; only the log line tells the difference. Each accepted call
// counts as a change, even when the value stays the same.
int VENativeConfig::UpdateKey(unsigned index, int value)
{
    std::lock_guard<std::mutex> lock(entriesLock_);
    if (index > kEntryCount - 1) {
        AveLog("[WARN] VENativeConfig -- UpdateKey failed. [%d,%d]\n", static_cast<int>(index), value);
        return 0;
    }
    entries_[index].value = value;
    entries_[index].kind = 1;
    ++changeCount_;
    // One announcement is outstanding at a time; further updates only raise changeCount_ until
    // Flush clears pending_. The delegate runs with entriesLock_ held, so it must pass the count
    // on and not call Flush, or another method that takes this lock, directly.
    if (pending_ == 0) {
        pending_ = 1;
        changeDelegate_(changeCount_);
    }
    return 0;
}

void VENativeConfig::Flush(int count)
{
    {
        std::lock_guard<std::mutex> lock(entriesLock_);
        if (changeCount_ == flushedCount_) {
            pending_ = 0;
            return;
        }
        // Newer updates postpone the write. After three quick updates the delegate has received 1;
        // Flush(1) finds changeCount_ at 3 and announces 3, and Flush(3) writes if nothing changed
        // in between.
        if (changeCount_ != count) {
            pending_ = 1;
            changeDelegate_(changeCount_);
            return;
        }
        flushedCount_ = changeCount_;
        pending_ = 0;
    }
    WriteFile();
}

void VENativeConfig::WriteFile()
{
    // Working from a copy keeps updates from waiting on file output.
    Entry copy[kEntryCount];
    {
        std::lock_guard<std::mutex> lock(entriesLock_);
        std::memcpy(copy, entries_, sizeof(copy));
    }
    // Held until the file is closed, so the path cannot change midway and two dumps cannot
    // interleave.
    std::lock_guard<std::mutex> lock(pathLock_);
    if (!hasDumpPath_) {
        return;
    }
    FILE* file = std::fopen(dumpPath_.c_str(), "w");
    if (file == nullptr) {
        return;
    }
    for (int i = 0; i < kEntryCount; ++i) {
        if (copy[i].kind == 2) {
            std::fprintf(file, "%s=%s\n", names_[i], copy[i].text);
        } else if (copy[i].kind == 1) {
            std::fprintf(file, "%s=%d\n", names_[i], copy[i].value);
        }
    }
    std::fclose(file);
}

// A result of -1 means a refused index or an entry without an integer; a stored -1 looks the same.
int VENativeConfig::GetEntry(unsigned index)
{
    if (index >= static_cast<unsigned>(kEntryCount)) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(entriesLock_);
    return entries_[index].kind == 1 ? entries_[index].value : -1;
}

int VENativeConfig::GetDeviceDelay(int api, int extcap)
{
    return GetEntry(PairIndex(kDeviceDelayBase, RenderSlot(api), extcap));
}

int VENativeConfig::SetAgcDigitalMicLevel(int api, int extcap, int value)
{
    return UpdateKey(PairIndex(kAgcDigitalMicLevelBase, CaptureSlot(api), extcap), value);
}

int VENativeConfig::GetAgcDigitalMicLevel(int api, int extcap)
{
    const int level = GetEntry(PairIndex(kAgcDigitalMicLevelBase, CaptureSlot(api), extcap));
    AveLog("[Info] VENativeConfig -- Get agc_digital_mic_level:%d\n", level);
    return level;
}

void VENativeConfig::SetDumpPath(const char* path)
{
    std::lock_guard<std::mutex> lock(pathLock_);
    // Null turns dumping off; the flag is needed because a std::string cannot hold null. Setting a
    // path writes nothing by itself.
    hasDumpPath_ = path != nullptr;
    dumpPath_ = path != nullptr ? path : "";
}

void VENativeConfig::SetChangeDelegate(Delegate<int> delegate)
{
    std::lock_guard<std::mutex> lock(entriesLock_);
    changeDelegate_ = delegate;
}

int VENativeConfig::ChangeCount()
{
    std::lock_guard<std::mutex> lock(entriesLock_);
    return changeCount_;
}

namespace {
// The comma expression builds the table during static initialisation instead of at the first call.
const bool g_nativeConfigAtLoad = (VENativeConfig::Instance(), true);
}  // namespace

}  // namespace VAV
