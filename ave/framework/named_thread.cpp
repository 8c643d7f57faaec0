#include "ave/framework/named_thread.h"

#include "ave/framework/ave_log.h"
#include "base/file_size_signal.h"

namespace VAV {

namespace {
thread_local const NamedThread* tCurrentThread = nullptr;
}  // namespace

int NamedThread::Join()
{
    if (!hasHandle_ || IsCurrent()) {
        return -1;
    }
    pthread_join(handle_, nullptr);
    hasHandle_ = false;
    handle_ = pthread_t{};
    return 0;
}

int NamedThread::DetachSelf()
{
    if (!hasHandle_ || !IsCurrent()) {
        return -1;
    }
    pthread_detach(handle_);
    hasHandle_ = false;
    handle_ = pthread_t{};
    tCurrentThread = nullptr;  // the record may be freed; another may take its address
    return 0;
}

bool NamedThread::IsCurrent() const
{
    return tCurrentThread == this;
}

int StartNamedThread(NamedThread* thread, ThreadBody body, const char* name)
{
    if (thread == nullptr || thread->hasHandle_) {
        return -1;
    }
    thread->body_ = body;
    thread->name_ = name != nullptr ? name : kDefaultThreadName;
    thread->entry_ = &InvokeThreadBody;
    pthread_t handle{};
    if (pthread_create(&handle, nullptr, &NamedThreadEntry, thread) != 0) {
        return -1;
    }
    thread->handle_ = handle;
    thread->hasHandle_ = true;
    return 0;
}

void* NamedThreadEntry(void* record)
{
    auto* thread = static_cast<NamedThread*>(record);
    if (thread == nullptr) {
        return nullptr;
    }
    // Set from inside: the creator may not have stored the handle yet. Names longer than the
    // platform allows would be refused, so they are cut.
    tCurrentThread = thread;
    // The engine's threads write the recordings (and dumps): a file-size limit fails the write.
    BlockFileSizeSignal();
    AveLogLevel(kAveLogDebug, "[DEBUG] pthread_setname_np thread->name=[%s]", thread->name_.c_str());
    const std::string cut = thread->name_.substr(0, kMaxThreadNameBytes);
    pthread_setname_np(pthread_self(), cut.c_str());
    if (thread->entry_ != nullptr) {
        thread->entry_(thread);
    }
    return nullptr;
}

int InvokeThreadBody(NamedThread* thread)
{
    if (thread == nullptr || !thread->body_.IsBound()) {
        return 0;
    }
    return thread->body_.Invoke();
}

}  // namespace VAV
