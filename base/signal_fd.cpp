/*
 * Wraps a Linux eventfd as a wake signal. SignalFdWake adds 1 to the kernel's counter, and
 * SignalFdWait polls the descriptor, then reads the counter, which resets it to zero. A wake sent
 * before the wait begins is therefore kept, and three wakes in a row end a single wait.
 */
#include "base/signal_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "base/base_log.h"

namespace {
constexpr const char* kModule = "fevent";
}  // namespace

SignalFd* SignalFdCreate(bool allow_failure)
{
    std::unique_ptr<SignalFd> signal(new (std::nothrow) SignalFd{-1});
    if (signal == nullptr) {
        return nullptr;
    }
    signal->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (signal->fd < 0) {
        signal->fd = -1;
        BaseLog(kBaseLogError, kModule, __LINE__, "failed to create eventfd! allow_signal_fail: %d",
                allow_failure ? 1 : 0);
        // With allow_failure the caller gets an object whose fd is -1 and can test it with
        // SignalFdIsValid; otherwise the unique_ptr frees it on return.
        if (!allow_failure) {
            return nullptr;
        }
    }
    return signal.release();  // the caller's until SignalFdDestroy
}

bool SignalFdIsValid(const SignalFd* signal)
{
    return signal != nullptr && signal->fd >= 0;
}

void SignalFdDestroy(SignalFd* signal)
{
    if (signal == nullptr) {
        return;
    }
    if (signal->fd >= 0) {
        close(signal->fd);
    }
    std::unique_ptr<SignalFd> owned(signal);
}

int SignalFdWake(SignalFd* signal)
{
    if (signal == nullptr || signal->fd < 0) {
        BaseLog(kBaseLogError, kModule, __LINE__,
                signal == nullptr ? "illegal argument!" : "illegal context!");
        errno = EINVAL;
        return EINVAL;
    }
    uint64_t one = 1;
    ssize_t n;
    do {
        // Only an interrupted write is repeated. A full counter gives EAGAIN, but it is nonzero,
        // so the waiter wakes anyway.
        n = write(signal->fd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    return 0;
}

int SignalFdWait(SignalFd* signal, int timeout_ms)
{
    if (signal == nullptr || signal->fd < 0) {
        errno = EINVAL;
        return EINVAL;
    }
    struct pollfd pfd = {signal->fd, POLLIN, 0};
    int ready = poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) {
            return EINTR;
        }
        errno = EINVAL;
        return EINVAL;
    }
    if (ready == 0) {
        return 0;
    }
    uint64_t count = 0;
    ssize_t n = read(signal->fd, &count, sizeof(count));
    if (n < 0) {
        // The counter can be emptied by another reader between poll and read; that counts as no
        // wake.
        if (errno == EAGAIN) {
            return 0;
        }
        BaseLog(kBaseLogNotice, kModule, __LINE__, "read_event_fd error %d ", static_cast<int>(n));
        errno = EINVAL;
        return EINVAL;
    }
    return 1;
}
