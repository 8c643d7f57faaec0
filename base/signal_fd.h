// A non-blocking eventfd that wakes one waiting loop. Wakes add up until a wait reads them.
#pragma once

struct SignalFd {
    int fd;  // -1 when no eventfd could be made
};

// Null when the eventfd cannot be made, unless allow_failure: then an object without descriptor.
SignalFd* SignalFdCreate(bool allow_failure);
bool SignalFdIsValid(const SignalFd* signal);
void SignalFdDestroy(SignalFd* signal);
// 0; 22 (EINVAL) for a null object or a missing descriptor.
int SignalFdWake(SignalFd* signal);
// 1 when wakes were consumed (all of them at once), 0 on time-out, 4 (EINTR) when interrupted,
// 22 (EINVAL) otherwise. A negative time-out waits without limit.
int SignalFdWait(SignalFd* signal, int timeout_ms);
