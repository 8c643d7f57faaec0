/*
 * Starts threads whose state lives in a heap ThreadRecord, shared by creator and thread.
 * ThreadCreate fills the record and ThreadEntry publishes it in thread-local storage, then runs
 * the body. The record is freed once: by ThreadJoin after the thread has ended, or by the thread
 * itself if it tried to join itself. Names are kept as thread-local pointers, with a shortened
 * copy given to the platform.
 */
#include "base/base_thread.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "base/base_tls.h"
#include "base/file_size_signal.h"

namespace {
void* ThreadEntry(void* param)
{
    ThreadRecord* record = static_cast<ThreadRecord*>(param);
    // The library's threads run the application's callbacks: a write past the file-size limit
    // there fails (EFBIG), as on every other thread of the library, instead of ending the process.
    BlockFileSizeSignal();
    // ThreadSetName recognises threads started here by this value.
    int rc = TlsSetValue(TLS_THREAD_HANDLE, record);
    if (rc != 0) {
        return reinterpret_cast<void*>(static_cast<intptr_t>(rc));
    }
    record->body(record->arg);
    // Only the thread itself sets detached, by calling ThreadJoin from its body, so reading it
    // here needs no lock.
    if (record->detached) {
        // Cleared before the record is freed, so the thread is not left with a handle to freed
        // memory.
        TlsSetValue(TLS_THREAD_HANDLE, nullptr);
        std::unique_ptr<ThreadRecord> owned(record);  // nobody joins a detached thread
    }
    return nullptr;
}
}  // namespace

int ThreadPriorityForClass(int priority_class, int min_priority, int max_priority)
{
    if (priority_class == 0) {
        return min_priority;
    }
    if (priority_class == 1) {
        // The range is halved before the minimum is added: 1 to 99 gives 1 + 49 = 50.
        return min_priority + (max_priority - min_priority) / 2;
    }
    return max_priority;
}

ThreadRecord* ThreadCreate(ThreadBody body, void* arg, int priority_class)
{
    if (body == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<ThreadRecord> record(new (std::nothrow) ThreadRecord{});
    if (record == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // Filled in before pthread_create, because the new thread may read them at once.
    record->body = body;
    record->arg = arg;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return nullptr;
    }
    int policy = SCHED_OTHER;
    pthread_attr_getschedpolicy(&attr, &policy);
    struct sched_param param = {};
    param.sched_priority = ThreadPriorityForClass(priority_class, sched_get_priority_min(policy),
                                                  sched_get_priority_max(policy));
    pthread_attr_setschedparam(&attr, &param);
    int rc = pthread_create(&record->thread, &attr, ThreadEntry, record.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    return record.release();  // the caller's until ThreadJoin, or the thread's once detached
}

int ThreadJoin(ThreadRecord* record, int /*timeout_ms*/)
{
    if (record == nullptr) {
        errno = EINVAL;
        return EINVAL;
    }
    if (pthread_equal(record->thread, pthread_self())) {
        // Waiting for itself would never end. From here on the record belongs to the thread, and
        // callers must not use it again.
        record->detached = true;
        pthread_detach(record->thread);
        return EDEADLK;
    }
    pthread_join(record->thread, nullptr);
    std::unique_ptr<ThreadRecord> owned(record);
    return 0;
}

int ThreadSetName(const char* name)
{
    // On a thread not started here, or for a null name, the platform name is left alone and only
    // the stored pointer changes.
    if (TlsGetValue(TLS_THREAD_HANDLE) != nullptr && name != nullptr) {
        char cut[kThreadNameMax + 1] = {};
        size_t len = strnlen(name, kThreadNameMax);
        // Do not end the platform name inside a UTF-8 sequence.
        if (name[len] != '\0') {
            // With 14 ASCII bytes and then a three-byte character, byte 15 is a continuation byte,
            // so len drops to 14 and the whole character is left out.
            while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) {
                --len;
            }
        }
        memcpy(cut, name, len);
        int rc = pthread_setname_np(pthread_self(), cut);
        if (rc != 0) {
            return rc;
        }
    }
    return TlsSetValue(TLS_THREAD_NAME, const_cast<char*>(name));
}

const char* ThreadGetName()
{
    return static_cast<const char*>(TlsGetValue(TLS_THREAD_NAME));
}

pid_t ThreadSelfId()
{
    // This is the kernel's thread id, not the pthread_t held in the record.
    return static_cast<pid_t>(syscall(SYS_gettid));
}
