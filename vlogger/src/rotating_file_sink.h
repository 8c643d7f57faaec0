// Writes scrambled lines to numbered files (base "d/log.txt" -> d/log1.txt newest,
// d/log2.txt, ...), shifting them when the next line would pass the size limit. Several
// processes may log to the same files: a writer whose file another one rotated away follows it
// to the new file 1 instead of rotating again, and a rotation is one step under a lock shared
// through the folder (d/log.lock).
#pragma once

#include <cstdint>
#include <string>

#include "vlogger/src/log_file.h"
#include "vlogger/src/sink.h"

namespace vlogger {

class RotatingFileSink : public LockedSink {
public:
    // Opens (appending) file 1; throws vlogger_ex when it cannot. A maximum of 0 files
    // counts as 1.
    RotatingFileSink(const std::string& base_name, uint64_t max_size, uint64_t max_files,
                     const std::string& scramble_key, bool rotate_on_open);
    ~RotatingFileSink() override;

    void set_before_rotate_callback(const BeforeRotateCallback& cb) override;
    void set_rotate_handler(const RotateHandler& handler) override;
    void set_file_name(const std::string& name) override;
    void set_file_limits(uint64_t max_size, uint64_t max_files) override;

    // After the current file could not be reopened, records are dropped and reopening is
    // tried again only once this interval has passed. The first line written after records
    // were lost says how many ("{dropped_lines:N}"). A current file that was removed (or whose
    // directory was) is noticed at the next record and made again.
    void set_reopen_retry_interval_ms(int64_t ms);
    bool dropping() override;
    void count_dropped(uint64_t count) override;
    // A count still owed goes in as a line of its own, the file opened again for it at once if
    // it was closed.
    void finish(const LogMsg& now) override;

    static constexpr int64_t kDefaultReopenRetryMs = 5000;

    // How often a line looks up the file's name, to find that another process rotated the file
    // away before it was full for this one (which a full file tells at once): at a line after
    // this long, so that a writer that logs seldom never adds to a file rotated long ago, while
    // one that logs often pays for it once in a while only.
    void set_name_check_interval_ms(int64_t ms);
    static constexpr int64_t kDefaultNameCheckMs = 1000;

protected:
    void write_line(const LogMsg& msg) override;
    void flush_file() override;

private:
    // Shifts file i to i + 1 (the last one drops out) and starts an empty file 1. Returns
    // the rename error of the last pair handled.
    int rotate_files();
    void rotate(const LogMsg& msg, size_t line_size);
    // Before each line: the size of the file as it stands; a removed file made again, and now
    // and then one rotated away by another process followed.
    void follow_current_file(const LogMsg& msg);
    void reopen_current(const LogMsg& msg);
    bool reopen_after_failure(const LogMsg& msg);
    void reopen_closed(const LogMsg& msg);
    void write_head_info(const LogMsg& msg, int rename_error);
    void write_scrambled(LineBuffer& buf);
    void write_line_or_count_drop(const LogMsg& msg);
    void write_dropped_count(const LogMsg& msg);
    void format_dropped_count(const LogMsg& msg, LineBuffer& out);

    std::string base_name_;
    uint64_t max_size_;
    uint64_t max_files_;
    uint64_t current_size_ = 0;
    LogFile file_;
    RotationLock lock_;
    BeforeRotateCallback before_rotate_;
    RotateHandler rotate_handler_;
    int64_t reopen_retry_ns_ = kDefaultReopenRetryMs * 1000000;
    int64_t failed_at_ns_ = 0;
    int64_t name_check_ns_ = kDefaultNameCheckMs * 1000000;
    int64_t name_checked_at_ns_ = 0;
    bool head_info_pending_ = false;
    uint64_t dropped_ = 0;  // records lost since the last line written
};

}  // namespace vlogger
