#include "vlogger/src/log_descrambler.h"

#include <algorithm>

#include "vlogger/src/log_file.h"
#include "vlogger/src/scramble.h"

namespace vlogger {

namespace {

// Descrambles a piece of the input in place; `position` is the key position of its first byte
// within its line, and comes back as that of the byte after it.
void DescramblePiece(char* buf, size_t n, std::string_view key, size_t* position)
{
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') continue;
        ScramblePiece(buf + start, i + 1 - start, key, *position);
        *position = 0;
        start = i + 1;
    }
    *position = ScramblePiece(buf + start, n - start, key, *position);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Follows the first bytes of every line until one starts as a log line does.
class LineStartWatch {
public:
    // True once a line of the bytes seen so far (this piece included) starts as a log line.
    bool Take(const char* data, size_t n)
    {
        for (size_t i = 0; i < n && !found_; ++i) {
            if (data[i] == '\n') {
                Judge();
                size_ = 0;
                judged_ = false;
            } else if (size_ < kLogLineStartBytes) {
                start_[size_++] = data[i];
                if (size_ == kLogLineStartBytes) Judge();
            }
        }
        return found_;
    }
    // At the end of the input: judges a last line without a newline.
    bool Finish()
    {
        if (size_ > 0) Judge();
        return found_;
    }

private:
    void Judge()
    {
        if (!judged_) found_ = StartsAsLogLine(std::string_view(start_, size_));
        judged_ = true;
    }

    char start_[kLogLineStartBytes];
    size_t size_ = 0;
    bool judged_ = false;
    bool found_ = false;
};

}  // namespace

bool StartsAsLogLine(std::string_view line)
{
    // The time stamp, fixed width: "[MMDD HH:MM:SS.mmm]".
    static constexpr char kStamp[] = "[dddd dd:dd:dd.ddd]";
    constexpr size_t kStampSize = sizeof(kStamp) - 1;
    if (line.size() < kStampSize) return false;
    for (size_t i = 0; i < kStampSize; ++i) {
        if (kStamp[i] == 'd' ? !IsDigit(line[i]) : line[i] != kStamp[i]) return false;
    }
    // "[<ms since the logger began>]", then "[<level letter>][".
    size_t i = kStampSize;
    if (i >= line.size() || line[i++] != '[') return false;
    if (i < line.size() && line[i] == '-') ++i;
    const size_t digits = i;
    while (i < line.size() && IsDigit(line[i])) ++i;
    if (i == digits) return false;
    static constexpr std::string_view kLetters = "DIWECO?";
    return line.size() >= i + 5 && line[i] == ']' && line[i + 1] == '[' &&
           kLetters.find(line[i + 2]) != std::string_view::npos && line[i + 3] == ']' && line[i + 4] == '[';
}

DescrambleResult DescrambleStreamResult(std::FILE* in, std::FILE* out, std::string_view key)
{
    char buf[65536];
    size_t position = 0;  // key position of the next byte within its line
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) {
        DescramblePiece(buf, n, key, &position);
        if (std::fwrite(buf, 1, n, out) != n) return DescrambleResult::kWriteError;
    }
    if (std::ferror(in)) return DescrambleResult::kReadError;
    return std::fflush(out) == 0 ? DescrambleResult::kOk : DescrambleResult::kWriteError;
}

DescrambleResult DescrambleLogResult(std::FILE* in, std::FILE* out, std::string_view key)
{
    char buf[65536];
    size_t position = 0;
    LineStartWatch watch;
    // What was read before a line started as a log line does: garbage, unless one does.
    std::string held;
    bool log = false;
    size_t n;
    auto write = [out](const char* data, size_t size) { return std::fwrite(data, 1, size, out) == size; };
    while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) {
        DescramblePiece(buf, n, key, &position);
        if (!log) {
            const size_t look = std::min(n, kLogStartWindow - held.size());
            log = watch.Take(buf, look);
            if (!log) {
                if (look < n) return DescrambleResult::kNotALog;
                held.append(buf, n);
                continue;
            }
            if (!write(held.data(), held.size())) return DescrambleResult::kWriteError;
            held.clear();
        }
        if (!write(buf, n)) return DescrambleResult::kWriteError;
    }
    if (std::ferror(in)) return DescrambleResult::kReadError;
    if (!log && !held.empty()) {
        if (!watch.Finish()) return DescrambleResult::kNotALog;
        if (!write(held.data(), held.size())) return DescrambleResult::kWriteError;
    }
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
