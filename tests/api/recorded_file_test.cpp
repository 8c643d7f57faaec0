// What a recording does to the files around its path, through the C interface over the real
// engine: a file already at the path survives every recording that does not complete and is
// replaced only by one that does (on disk when "completed" is reported); a symbolic link at the
// path is never written through; a cancel removes exactly the file the recording wrote, found
// by its identity, and reports a failure when it cannot.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/sim_engine_fixture.h"
#include "tests/support/media.h"

namespace qeptest {
namespace {

const std::string kOldMessage = "the user's earlier message, which must survive";

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names in `dir`, "." and ".." left out.
std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// Keeps the entries of `dir` from being removed (root ignores permissions: the immutable flag
// then); false where this system cannot.
bool LockEntries(const std::string& dir, bool lock)
{
    if (geteuid() != 0) return chmod(dir.c_str(), lock ? 0500 : 0700) == 0;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = lock ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) close(fd);
    return ok;
}

class RecordedFileTest : public SimEngineApiTest {
protected:
    void SetUp() override
    {
        SimEngineApiTest::SetUp();
        ToneSource();
        qepsim_set_pacing(20.0);
        static int n = 0;
        dir_ = TestHome() + "/recorded_" + std::to_string(++n);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        path_ = dir_ + "/message.m4a";
    }
    // Starts a recording of `path_` and waits until it has begun.
    void StartAndWaitBegun()
    {
        qep_audio_start_record(path_.c_str(), 60000);
        ASSERT_TRUE(WaitEvent("recorderStarted"));
        ASSERT_TRUE(WaitEvent("recorderProgress", 2));
    }
    // The file being written: the directory's entry that is not the path's.
    std::string WrittenFile()
    {
        for (const std::string& n : Entries(dir_)) {
            if (n.rfind(".message.m4a.", 0) == 0) return dir_ + "/" + n;
        }
        return "";
    }
    std::string dir_;
    std::string path_;
};

// Every way a recording ends without completing leaves the earlier file as it was, and nothing
// beside it.
TEST_F(RecordedFileTest, AnExistingFileSurvivesEveryRecordingThatDoesNotComplete)
{
    struct Way {
        const char* name;
        const char* terminal;
    };
    for (const Way way :
         {Way{"microphone fails", "recorderFailed"}, Way{"complete at once", "recorderCancelled"},
          Way{"cancel at once", "recorderCancelled"}, Way{"cancel", "recorderCancelled"},
          Way{"stream error", "recorderFailed"}}) {
        SCOPED_TRACE(way.name);
        const std::string name = way.name;
        ApiEvents::Get().Clear();
        WriteText(path_, kOldMessage);
        if (name == "microphone fails") {
            ASSERT_EQ(qepsim_fail_next(QEPSIM_OP_START, QEPSIM_CAPTURER, 1, 0), 0);
            qep_audio_start_record(path_.c_str(), 60000);
        } else if (name == "complete at once" || name == "cancel at once") {
            qep_audio_start_record(path_.c_str(), 60000);
            if (name == "complete at once") {
                qep_audio_complete_record();
            } else {
                qep_audio_cancel_record();
            }
        } else {
            StartAndWaitBegun();
            if (name == "cancel") {
                qep_audio_cancel_record();
            } else {
                EXPECT_EQ(qepsim_inject_error(QEPSIM_CAPTURER, 3), 1);
            }
        }
        ASSERT_TRUE(WaitEvent(way.terminal));
        Barrier();
        EXPECT_FALSE(qep_audio_is_recording());
        EXPECT_TRUE(ApiEvents::Get().Named("recorderCompleted").empty());
        EXPECT_EQ(ReadText(path_), kOldMessage);
        EXPECT_EQ(Entries(dir_), std::vector<std::string>{"message.m4a"});
    }
}

// A completed recording takes the place of the earlier file, and is whole on disk by the time
// "completed" is reported.
TEST_F(RecordedFileTest, ACompletedRecordingReplacesTheFile)
{
    WriteText(path_, kOldMessage);
    double secondsAtCompletion = -1.0;
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name == "recorderCompleted") {
            const DecodedAudio file = DecodeFile(path_);
            secondsAtCompletion = file.ok ? file.Seconds() : 0.0;
        }
    });
    StartAndWaitBegun();
    qep_audio_complete_record();
    ASSERT_TRUE(WaitEvent("recorderCompleted"));
    Barrier();
    ApiEvents::Get().SetHook(nullptr);
    const int32_t total = ApiEvents::Get().Named("recorderCompleted")[0].args[0];
    EXPECT_NEAR(secondsAtCompletion * 1000.0, total, 100.0);
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"message.m4a"});
}

// A symbolic link at the path is not written through: a dangling one does not create its
// target, one to a file does not change it, and the link stays.
TEST_F(RecordedFileTest, ALinkAtThePathIsNeverFollowed)
{
    const std::string target = dir_ + "/target.m4a";
    for (bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "dangling" : "to a file");
        ApiEvents::Get().Clear();
        unlink(path_.c_str());
        unlink(target.c_str());
        if (!dangling) WriteText(target, kOldMessage);
        ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
        qep_audio_start_record(path_.c_str(), 60000);
        ASSERT_TRUE(WaitEvent("recorderFailed"));
        EXPECT_EQ(ApiEvents::Get().Named("recorderFailed")[0].args[0], 5);  // the file could not be opened
        struct stat st {};
        ASSERT_EQ(lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        if (dangling) {
            EXPECT_NE(stat(target.c_str(), &st), 0);
        } else {
            EXPECT_EQ(ReadText(target), kOldMessage);
        }
    }
}

// A cancel removes the file the recording wrote, by its identity: another file put at its name
// or at the path meanwhile is left alone; when its name cannot be removed, the audio is cut
// from it and the cancel fails instead of reporting "cancelled".
TEST_F(RecordedFileTest, CancelRemovesExactlyTheFileItWrote)
{
    // A file put at the path during the recording.
    StartAndWaitBegun();
    WriteText(path_, kOldMessage);
    qep_audio_cancel_record();
    ASSERT_TRUE(WaitEvent("recorderCancelled"));
    EXPECT_EQ(ReadText(path_), kOldMessage);
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"message.m4a"});
    unlink(path_.c_str());

    // The written file moved away and another put at its name.
    ApiEvents::Get().Clear();
    StartAndWaitBegun();
    const std::string written = WrittenFile();
    ASSERT_FALSE(written.empty());
    const std::string moved = dir_ + "/moved.m4a";
    ASSERT_EQ(rename(written.c_str(), moved.c_str()), 0);
    WriteText(written, kOldMessage);
    qep_audio_cancel_record();
    ASSERT_TRUE(WaitEvent("recorderFailed"));
    EXPECT_TRUE(ApiEvents::Get().Named("recorderCancelled").empty());
    EXPECT_EQ(ReadText(written), kOldMessage);
    struct stat st {};
    ASSERT_EQ(stat(moved.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);  // the recording's audio is gone from it
    unlink(written.c_str());
    unlink(moved.c_str());

    // A directory whose entries cannot be removed.
    ApiEvents::Get().Clear();
    StartAndWaitBegun();
    const std::string stuck = WrittenFile();
    ASSERT_FALSE(stuck.empty());
    if (!LockEntries(dir_, true)) {
        qep_audio_cancel_record();
        ASSERT_TRUE(WaitEvent("recorderCancelled"));
        GTEST_SKIP() << "entries of " << dir_ << " cannot be locked here";
    }
    qep_audio_cancel_record();
    const bool failed = WaitEvent("recorderFailed");
    LockEntries(dir_, false);
    ASSERT_TRUE(failed);
    EXPECT_EQ(ApiEvents::Get().Named("recorderFailed")[0].args[0], 8);
    EXPECT_TRUE(ApiEvents::Get().Named("recorderCancelled").empty());
    ASSERT_EQ(stat(stuck.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(stat(path_.c_str(), &st), 0);
    unlink(stuck.c_str());

    // The next recording is kept as usual.
    ApiEvents::Get().Clear();
    StartAndWaitBegun();
    qep_audio_complete_record();
    ASSERT_TRUE(WaitEvent("recorderCompleted"));
    EXPECT_TRUE(DecodeFile(path_).ok);
}

// A name longer than the file system takes is refused at the start, as a file that cannot be
// created, before anything is recorded; the longest name it takes is recorded as usual.
TEST_F(RecordedFileTest, ANameTooLongForTheFileSystemIsRefusedAtTheStart)
{
    const long nameMax = pathconf(dir_.c_str(), _PC_NAME_MAX);
    ASSERT_GT(nameMax, 4);
    for (const long length : {nameMax + 1, nameMax + 200, nameMax}) {
        SCOPED_TRACE(length);
        ApiEvents::Get().Clear();
        const std::string path = dir_ + "/" + std::string(static_cast<size_t>(length) - 4, 'n') + ".m4a";
        qep_audio_start_record(path.c_str(), 1000);
        if (length > nameMax) {
            ASSERT_TRUE(WaitEvent("recorderFailed"));
            Barrier();
            EXPECT_EQ(ApiEvents::Get().Named("recorderFailed")[0].args[0], 5);
            EXPECT_TRUE(ApiEvents::Get().Named("recorderStarted").empty());
            EXPECT_TRUE(ApiEvents::Get().Named("recorderProgress").empty());
            EXPECT_TRUE(Entries(dir_).empty());
        } else {
            ASSERT_TRUE(WaitEvent("recorderCompleted"));
            EXPECT_TRUE(DecodeFile(path).ok);
            EXPECT_EQ(Entries(dir_).size(), 1u);
        }
    }
}

// A disk that fills up during the recording: recorder failed 6 for every format; what plays is
// kept (ADTS and MP3 up to their last whole frame), an MP4 file without its index is removed,
// and its space is free again. Needs a small file system of its own (a tmpfs, mounted as root).
TEST_F(RecordedFileTest, ADiskThatFillsUpKeepsWhatPlaysAndRemovesWhatDoesNot)
{
    struct Case {
        const char* ext;
        bool kept;
    };
    for (const Case c : {Case{".m4a", false}, Case{".aac", true}, Case{".mp3", true}}) {
        SCOPED_TRACE(c.ext);
        const std::string small = dir_ + "/small" + c.ext;
        ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=96k") != 0) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        ApiEvents::Get().Clear();
        const std::string path = small + "/message" + c.ext;
        qep_audio_start_record(path.c_str(), 300000);
        const bool failed = WaitEvent("recorderFailed");
        Barrier();
        const std::vector<std::string> left = Entries(small);
        const DecodedAudio file = DecodeFile(path);
        struct statvfs fs {};
        statvfs(small.c_str(), &fs);
        umount2(small.c_str(), MNT_DETACH);
        ASSERT_TRUE(failed);
        EXPECT_EQ(ApiEvents::Get().Named("recorderFailed")[0].args[0], 6);
        EXPECT_TRUE(ApiEvents::Get().Named("recorderCompleted").empty());
        if (!c.kept) {
            EXPECT_TRUE(left.empty());
            EXPECT_GT(fs.f_bfree * fs.f_frsize, 80u * 1024u);  // the space is free again
            continue;
        }
        EXPECT_EQ(left, std::vector<std::string>{"message" + std::string(c.ext)});
        ASSERT_TRUE(file.ok);
        EXPECT_GT(file.Seconds(), 3.0);
    }
}

}  // namespace
}  // namespace qeptest
