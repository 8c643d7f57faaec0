/*
 * Packs a guard, a target, a function and one argument into a value that can be queued and run
 * later. Binding stores the function pointer as raw bytes and picks a stub that knows its real
 * type; Run checks the guard, then calls through that stub. The guard and the argument are held by
 * reference count, while the target and the result slot are bare pointers that the call does not
 * keep alive.
 */
#include "base/task_call.h"

#include <utility>

TaskCall::TaskCall(CRefCountSafe* guard, void* target, CRefCountSafe* arg, int32_t* result)
    : guard_(guard), target_(target), arg_(arg), result_(result)
{
    if (guard_ != nullptr) {
        guard_->AddRef();
    }
    if (arg_ != nullptr) {
        arg_->AddRef();
    }
}

TaskCall TaskCall::BindFunction(CRefCountSafe* guard, void* target, Function function, CRefCountSafe* arg,
                                int32_t* result)
{
    TaskCall call(guard, target, arg, result);
    std::memcpy(call.member_, &function, sizeof(function));
    // A null function leaves no stub, so Run answers kTaskSkipped instead of calling it.
    call.stub_ = function != nullptr ? &FunctionStub : nullptr;
    return call;
}

int32_t TaskCall::FunctionStub(void* target, const unsigned char* member, CRefCountSafe* arg)
{
    Function fn;
    std::memcpy(&fn, member, sizeof(fn));
    return fn(target, arg);
}

TaskCall::TaskCall(const TaskCall& other)
    : guard_(other.guard_),
      target_(other.target_),
      stub_(other.stub_),
      arg_(other.arg_),
      result_(other.result_)
{
    std::memcpy(member_, other.member_, sizeof(member_));
    if (guard_ != nullptr) {
        guard_->AddRef();
    }
    if (arg_ != nullptr) {
        arg_->AddRef();
    }
}

TaskCall::TaskCall(TaskCall&& other) noexcept
    : guard_(other.guard_),
      target_(other.target_),
      stub_(other.stub_),
      arg_(other.arg_),
      result_(other.result_)
{
    std::memcpy(member_, other.member_, sizeof(member_));
    // The references move over without a count change. Clearing the source keeps its destructor
    // from releasing them a second time, and without a guard its Run only skips.
    other.guard_ = nullptr;
    other.arg_ = nullptr;
}

TaskCall& TaskCall::operator=(const TaskCall& other)
{
    // New references first, so that assigning a call to itself keeps its objects alive.
    if (other.guard_ != nullptr) {
        other.guard_->AddRef();
    }
    if (other.arg_ != nullptr) {
        other.arg_->AddRef();
    }
    Drop();
    guard_ = other.guard_;
    target_ = other.target_;
    std::memcpy(member_, other.member_, sizeof(member_));
    stub_ = other.stub_;
    arg_ = other.arg_;
    result_ = other.result_;
    return *this;
}

TaskCall& TaskCall::operator=(TaskCall&& other) noexcept
{
    // Moving a call onto itself must do nothing, since Drop would release the very references
    // about to be taken.
    if (this != &other) {
        Drop();
        guard_ = std::exchange(other.guard_, nullptr);
        target_ = other.target_;
        std::memcpy(member_, other.member_, sizeof(member_));
        stub_ = other.stub_;
        arg_ = std::exchange(other.arg_, nullptr);
        result_ = other.result_;
    }
    return *this;
}

TaskCall::~TaskCall()
{
    Drop();
}

void TaskCall::Drop()
{
    if (guard_ != nullptr) {
        // The member is cleared before Release runs, because the last release deletes the object
        // and may run other code.
        std::exchange(guard_, nullptr)->Release();
    }
    if (arg_ != nullptr) {
        std::exchange(arg_, nullptr)->Release();
    }
}

int32_t TaskCall::Run() const
{
    // The guard is asked before the target is touched, as the target may already be gone.
    if (guard_ == nullptr || !guard_->IsValid() || stub_ == nullptr) {
        return kTaskSkipped;
    }
    int32_t rc = stub_(target_, member_, arg_);
    if (result_ != nullptr) {
        *result_ = rc;
    }
    return rc;
}
