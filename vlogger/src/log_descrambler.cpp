#include "vlogger/src/log_descrambler.h"

#include "vlogger/src/log_file.h"
#include "vlogger/src/scramble.h"

namespace vlogger {

DescrambleResult DescrambleStreamResult(std::FILE* in, std::FILE* out, std::string_view key)
{
    char buf[65536];
    size_t position = 0;  // key position of the next byte within its line
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) {
        size_t start = 0;
        for (size_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') continue;
            ScramblePiece(buf + start, i + 1 - start, key, position);
            position = 0;
            start = i + 1;
        }
        position = ScramblePiece(buf + start, n - start, key, position);
        if (std::fwrite(buf, 1, n, out) != n) return DescrambleResult::kWriteError;
    }
    if (std::ferror(in)) return DescrambleResult::kReadError;
    return std::fflush(out) == 0 ? DescrambleResult::kOk : DescrambleResult::kWriteError;
}

bool DescrambleStream(std::FILE* in, std::FILE* out, std::string_view key)
{
    return DescrambleStreamResult(in, out, key) == DescrambleResult::kOk;
}

std::vector<std::string> LogFilesInDirectory(const std::string& dir, const std::string& file_name,
                                             unsigned max_files)
{
    std::vector<std::string> files;
    const std::string base = dir.empty() ? file_name : dir + "/" + file_name;
    for (unsigned i = max_files; i >= 1; --i) {
        const std::string name = FileNameForIndex(base, i - 1);
        if (PathExists(name)) files.push_back(name);
    }
    return files;
}

}  // namespace vlogger
