/*
 * Checks how a directory path is created, against the real file system in a temporary directory.
 * Each test looks at the result of the call and then at the disk or errno. Two tests change state
 * of the whole process, the umask and the working directory, and put it back themselves.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/directory.h"
#include "tests/support/wav.h"

namespace {
using qeptest::TempDir;

bool IsDir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t ModeOf(const std::string& path)
{
    struct stat st;
    stat(path.c_str(), &st);
    // Keeps the permission, set-id and sticky bits and drops the file type, so the result compares
    // directly with 0700.
    return st.st_mode & 07777;
}

TEST(CreateDirectoryPathTest, CreatesMissingParentsWithPrivateMode)
{
    TempDir t;
    std::string path = t.path() + "/a/b/c/";
    EXPECT_TRUE(CreateDirectoryPath(path.c_str()));
    for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
        EXPECT_TRUE(IsDir(t.path() + sub)) << sub;
        EXPECT_EQ(ModeOf(t.path() + sub), 0700u) << sub;
    }
    errno = 0;
    // True means the last directory was made by this call. A caller that only needs it to exist
    // has to accept false with EEXIST.
    EXPECT_FALSE(CreateDirectoryPath(path.c_str())) << "already there";
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(CreateDirectoryPath((t.path() + "/d/e").c_str()));
    // Already made as the parent of "/d/e" one line above.
    EXPECT_FALSE(CreateDirectoryPath((t.path() + "/d").c_str()));
    EXPECT_TRUE(CreateDirectoryPath((t.path() + "/a/b/c/d//").c_str()));
    EXPECT_TRUE(IsDir(t.path() + "/a/b/c/d"));
}

// A umask that takes write permission away (0277) would leave each directory unusable, a
// parent's child not even made: the mode asked for holds whatever the umask.
TEST(CreateDirectoryPathTest, ModeHoldsUnderANarrowUmask)
{
    TempDir t;
    // Without a correction 0700 would become 0500 under this mask.
    const mode_t previous = umask(0277);
    const bool made = CreateDirectoryPath((t.path() + "/a/b").c_str());
    // Restored before the checks, because the mask applies to the whole process.
    umask(previous);
    EXPECT_TRUE(made);
    for (const char* sub : {"/a", "/a/b"}) EXPECT_EQ(ModeOf(t.path() + sub), 0700u) << sub;
}

TEST(CreateDirectoryPathTest, FailuresReportErrno)
{
    TempDir t;
    std::string file = t.File("plain");
    std::ofstream(file) << "x";
    // A plain file in the path gives ENOTDIR however much is missing below it, and /proc refuses
    // new entries with ENOENT.
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {file + "/sub", ENOTDIR},
        {file + "/sub/deeper", ENOTDIR},
        {"/proc/forbidden/dir", ENOENT},
        {t.path(), EEXIST},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_FALSE(CreateDirectoryPath(c.path.c_str())) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
    errno = 0;
    EXPECT_FALSE(CreateDirectoryPath(nullptr));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(CreateDirectoryPath(""));
}

TEST(CreateDirectoryPathTest, SingleCharacterAndRelativePaths)
{
    TempDir t;
    // With a null buffer glibc allocates the result, hence the free at the end.
    char* old = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(t.path().c_str()), 0);
    EXPECT_TRUE(CreateDirectoryPath("x"));
    EXPECT_TRUE(IsDir(t.path() + "/x"));
    // The string is y\z. The backslash counts as a separator when parents are made, which creates
    // "y", but the last step uses the full text as one name.
    EXPECT_TRUE(CreateDirectoryPath("y\\z"));
    EXPECT_TRUE(IsDir(t.path() + "/y"));
    EXPECT_TRUE(IsDir(t.path() + "/y\\z")) << "on Linux the last name keeps its backslash";
    ASSERT_EQ(chdir(old), 0);
    free(old);
}

}  // namespace
