/*
 * Guards the key and head info with a different mutex from the one held while writing, so a
 * write_line running under mutex_ can call scramble_key() or head_info() without deadlocking.
 */
#include "vlogger/src/sink.h"

namespace vlogger {

void Sink::set_scramble_key(const std::string& key)
{
    std::lock_guard<std::mutex> lock(settings_mutex_);
    scramble_key_ = key;
}

void Sink::set_head_info(const std::string& text)
{
    std::lock_guard<std::mutex> lock(settings_mutex_);
    head_info_ = text;
}

std::string Sink::head_info() const
{
    std::lock_guard<std::mutex> lock(settings_mutex_);
    return head_info_;
}

std::string Sink::scramble_key() const
{
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // The copy is made before the lock is released, so a concurrent set_scramble_key cannot change
    // it under the caller.
    return scramble_key_;
}

void LockedSink::log(const LogMsg& msg)
{
    std::lock_guard<std::mutex> lock(mutex_);
    write_line(msg);
}

void LockedSink::flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    flush_file();
}

void LockedSink::build_line(const LogMsg& msg, LineBuffer& out)
{
    if (msg.raw) {
        out.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        // A raw payload "abc" becomes the four bytes "abc\n".
        out.push_back('\n');
    } else {
        formatter_.format(msg, out);
    }
}

}  // namespace vlogger
