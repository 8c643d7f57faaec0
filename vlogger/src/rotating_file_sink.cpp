#include "vlogger/src/rotating_file_sink.h"

#include <cstdint>
#include <string>

#include "vlogger/src/scramble.h"

namespace vlogger {

RotatingFileSink::RotatingFileSink(const std::string& base_name, uint64_t max_size, uint64_t max_files,
                                   const std::string& scramble_key, bool rotate_on_open)
    : base_name_(base_name), max_size_(max_size), max_files_(max_files == 0 ? 1 : max_files)
{
    set_scramble_key(scramble_key);
    lock_.set_path(LockFileName(base_name_));
    file_.open(FileNameForIndex(base_name_, 0), false);
    current_size_ = file_.size();
    if (current_size_ > 0 && rotate_on_open) {
        RotationLockHold hold(lock_);
        rotate_files();
    }
}

RotatingFileSink::~RotatingFileSink()
{
    file_.close();
}

void RotatingFileSink::set_before_rotate_callback(const BeforeRotateCallback& cb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    before_rotate_ = cb;
}

void RotatingFileSink::set_rotate_handler(const RotateHandler& handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rotate_handler_ = handler;
}

void RotatingFileSink::set_file_name(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    file_.close();
    base_name_ = name;
    lock_.set_path(LockFileName(base_name_));
    head_info_pending_ = false;
    try {
        file_.open(FileNameForIndex(base_name_, 0), false);
    } catch (...) {
        failed_at_ns_ = SteadyClockNanos();
        throw;
    }
    current_size_ = file_.size();
}

void RotatingFileSink::set_file_limits(uint64_t max_size, uint64_t max_files)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (max_size != 0) max_size_ = max_size;
    if (max_files != 0) max_files_ = max_files;
}

void RotatingFileSink::set_reopen_retry_interval_ms(int64_t ms)
{
    constexpr int64_t kMaxMs = INT64_MAX / 1000000;
    std::lock_guard<std::mutex> lock(mutex_);
    reopen_retry_ns_ = (ms < 0 ? 0 : ms > kMaxMs ? kMaxMs : ms) * 1000000;
}

void RotatingFileSink::set_name_check_interval_ms(int64_t ms)
{
    constexpr int64_t kMaxMs = INT64_MAX / 1000000;
    std::lock_guard<std::mutex> lock(mutex_);
    name_check_ns_ = (ms < 0 ? 0 : ms > kMaxMs ? kMaxMs : ms) * 1000000;
}

bool RotatingFileSink::dropping()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_ > 0;
}

void RotatingFileSink::count_dropped(uint64_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ += count;
}

void RotatingFileSink::finish(const LogMsg& now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (dropped_ == 0) return;
    if (file_.is_open()) follow_current_file(now);
    if (!file_.is_open()) reopen_closed(now);
    LineBuffer note;
    format_dropped_count(now, note);
    current_size_ += note.size();
    if (current_size_ > max_size_) rotate(now, note.size());
    write_scrambled(note);
    dropped_ = 0;
}

void RotatingFileSink::flush_file()
{
    file_.flush();
}

void RotatingFileSink::write_line(const LogMsg& msg)
{
    try {
        write_line_or_count_drop(msg);
    } catch (...) {
        ++dropped_;
        throw;
    }
}

void RotatingFileSink::write_line_or_count_drop(const LogMsg& msg)
{
    LineBuffer line;
    build_line(msg, line);
    if (file_.is_open()) follow_current_file(msg);
    if (!file_.is_open() && !reopen_after_failure(msg)) {
        ++dropped_;
        return;
    }
    current_size_ += line.size();
    if (current_size_ > max_size_) rotate(msg, line.size());
    if (dropped_ > 0) write_dropped_count(msg);
    try {
        write_scrambled(line);
    } catch (...) {
        current_size_ -= line.size();  // nothing of the line stays in the file
        throw;
    }
}

void RotatingFileSink::follow_current_file(const LogMsg& msg)
{
    bool unlinked = false;
    uint64_t on_disk = 0;
    if (!file_.disk_state(unlinked, on_disk)) return;
    if (!unlinked) {
        // Other processes logging to the same folder append to this file too: the limit holds
        // for what the file holds, not for what this process wrote to it.
        current_size_ = on_disk;
        // One of them may also have rotated it away. Then it is full, which the line that does
        // not fit finds (rotate), but a shorter line would still go in after the newer lines
        // of the new file: the name is looked up too, now and then.
        const int64_t now = SteadyClockNanos();
        if (now - name_checked_at_ns_ < name_check_ns_) return;
        name_checked_at_ns_ = now;
        const LogFile::NameState state = file_.name_state(on_disk);
        if (state != LogFile::NameState::kMoved && state != LogFile::NameState::kGone) return;
    }
    // Rotated away, or removed under us (the log folder deleted, say): what is written to it
    // from here on would be out of turn or lost with it. The current file is followed, or made
    // again, after any rotation under way.
    RotationLockHold hold(lock_);
    reopen_current(msg);
}

void RotatingFileSink::reopen_current(const LogMsg& msg)
{
    try {
        file_.reopen(false);
    } catch (...) {
        failed_at_ns_ = SteadyClockNanos();
        head_info_pending_ = true;
        throw;
    }
    current_size_ = file_.size();
    name_checked_at_ns_ = SteadyClockNanos();
    // A file made anew here (after a removal) starts with the head info, as after a rotation.
    if (current_size_ == 0) write_head_info(msg, 0);
}

void RotatingFileSink::format_dropped_count(const LogMsg& msg, LineBuffer& out)
{
    LogMsg note;
    note.level = LogLevel::Warning;
    note.time_us = WallClockMicros();
    note.thread_id = CurrentThreadId();
    note.steady_ns = msg.steady_ns;
    note.start_ns = msg.start_ns;
    const std::string text = "{dropped_lines:" + std::to_string(dropped_) + "}";
    note.payload = text;
    formatter_.format(note, out);
}

void RotatingFileSink::write_dropped_count(const LogMsg& msg)
{
    LineBuffer buf;
    format_dropped_count(msg, buf);
    write_scrambled(buf);
    current_size_ += buf.size();
    dropped_ = 0;
}

void RotatingFileSink::rotate(const LogMsg& msg, size_t line_size)
{
    RotationLockHold hold(lock_);
    int rename_error = 0;
    uint64_t on_disk = 0;
    try {
        // Another process may have rotated this file away (it was full for it too), or emptied
        // it (one file only), before this line or while this one waited for the lock: then the
        // line goes to the current file, and the files are not rotated a second time.
        const LogFile::NameState state = file_.name_state(on_disk);
        if (state == LogFile::NameState::kMoved || state == LogFile::NameState::kGone) {
            reopen_current(msg);
            on_disk = current_size_;
        }
        if (state != LogFile::NameState::kUnknown && on_disk + line_size <= max_size_) {
            current_size_ = on_disk + line_size;
            return;
        }
        if (before_rotate_) before_rotate_();
        if (rotate_handler_) {
            file_.close();
            rotate_handler_(base_name_, static_cast<int32_t>(max_files_));
            file_.reopen(true);
        } else {
            rename_error = rotate_files();
        }
        on_disk = file_.size();
        name_checked_at_ns_ = SteadyClockNanos();
    } catch (...) {
        // The file stays closed; without a pause here every later record would run the
        // whole rotation again and stall every logging thread behind the worker.
        failed_at_ns_ = SteadyClockNanos();
        head_info_pending_ = true;
        throw;
    }
    current_size_ = on_disk + line_size;
    write_head_info(msg, rename_error);
}

bool RotatingFileSink::reopen_after_failure(const LogMsg& msg)
{
    if (SteadyClockNanos() - failed_at_ns_ < reopen_retry_ns_) return false;
    reopen_closed(msg);
    return true;
}

void RotatingFileSink::reopen_closed(const LogMsg& msg)
{
    try {
        file_.reopen(false);
    } catch (...) {
        failed_at_ns_ = SteadyClockNanos();
        throw;
    }
    current_size_ = file_.size();
    if (head_info_pending_ && current_size_ == 0) write_head_info(msg, 0);
    head_info_pending_ = false;
}

int RotatingFileSink::rotate_files()
{
    file_.close();
    int error = 0;
    bool moved_away = false;  // file 1 is no longer there
    for (uint64_t i = max_files_ - 1; i >= 1; --i) {
        const std::string source = FileNameForIndex(base_name_, i - 1);
        if (!PathExists(source)) continue;
        const std::string target = FileNameForIndex(base_name_, i);
        int result = RenameWithRetries(source, target);
        if (result != 0) result = RenameWithRetries(source, target);
        if (result != 0) {
            file_.reopen(true);
            current_size_ = 0;
        }
        if (i == 1) moved_away = result == 0;
        error = result;
    }
    // A file 1 that is there after it was renamed away was made since by a process that could
    // not have the lock: its lines stay. Otherwise (one file only, or a failed rename) the file
    // is emptied.
    file_.reopen(!moved_away);
    return error;
}

void RotatingFileSink::write_head_info(const LogMsg& msg, int rename_error)
{
    std::string text = head_info();
    if (rename_error != 0) text += "{rename_error:" + std::to_string(rename_error) + "}";
    LogMsg head;
    head.level = LogLevel::Info;
    head.time_us = WallClockMicros();
    head.thread_id = CurrentThreadId();
    head.steady_ns = msg.steady_ns;
    head.start_ns = msg.start_ns;
    head.payload = text;
    LineBuffer buf;
    formatter_.format(head, buf);
    write_scrambled(buf);
    current_size_ += buf.size();
}

void RotatingFileSink::write_scrambled(LineBuffer& buf)
{
    const std::string key = scramble_key();
    ScrambleLine(buf.data(), buf.size(), key);
    file_.write(buf.data(), buf.size());
}

}  // namespace vlogger
