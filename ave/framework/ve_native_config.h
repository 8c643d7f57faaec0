// Fixed table of 37 named integer entries describing the audio hardware per platform audio
// interface (device delays, channel-switch marks, gain-control microphone levels).
#pragma once

#include <mutex>
#include <string>

#include "ave/framework/delegate.h"

namespace VAV {

class VENativeConfig {
public:
    static constexpr int kEntryCount = 37;
    static constexpr int kTableRows = 64;
    static constexpr int kNameSize = 66;
    static constexpr int kTextSize = 64;

    // Audio interface ids used by the accessors.
    enum Api {
        kAudioRecord = 1,
        kAudioTrack = 2,
        kOpenSles = 3,
        kAAudio = 4,
        kAudioRecordLatency = 5,
        kAudioTrackLatency = 6
    };

    static VENativeConfig& Instance();

    int UpdateKey(unsigned index, int value);
    void Flush(int count);
    void WriteFile();

    int GetDeviceDelay(int api, int extcap);
    int SetAgcDigitalMicLevel(int api, int extcap, int value);
    int GetAgcDigitalMicLevel(int api, int extcap);

    // Not set by any component; tests and tools use them to see the dump.
    void SetDumpPath(const char* path);
    void SetChangeDelegate(Delegate<int> delegate);
    int ChangeCount();
    const char* Name(unsigned index) const;

    ~VENativeConfig();

private:
    VENativeConfig();
    int GetEntry(unsigned index);

    struct Entry {
        int value = -1;
        char text[kTextSize] = {};
        int kind = 0;  // 0 unset, 1 integer, 2 text
    };

    char names_[kTableRows][kNameSize];
    std::mutex entriesLock_;
    std::string dumpPath_;
    bool hasDumpPath_ = false;
    Entry entries_[kTableRows];
    std::mutex pathLock_;
    int changeCount_ = 0;
    int flushedCount_ = 0;
    Delegate<int> changeDelegate_;
    int pending_ = 0;
};

}  // namespace VAV
