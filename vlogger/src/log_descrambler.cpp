#include "vlogger/src/log_descrambler.h"

#include "vlogger/src/log_file.h"
#include "vlogger/src/scramble.h"

namespace vlogger {

bool DescrambleStream(std::FILE* in, std::FILE* out, std::string_view key)
{
    std::string line;
    char buf[65536];
    size_t n;
    auto emit = [&]() {
        ScrambleLine(&line[0], line.size(), key);
        const bool ok = std::fwrite(line.data(), 1, line.size(), out) == line.size();
        line.clear();
        return ok;
    };
    while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            line.push_back(buf[i]);
            if (buf[i] == '\n' && !emit()) return false;
        }
    }
    if (std::ferror(in)) return false;
    if (!line.empty() && !emit()) return false;
    return std::fflush(out) == 0;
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
