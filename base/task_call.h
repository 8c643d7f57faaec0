// The callable of one task: a call on a target with one reference-counted argument, made only
// while its guard is valid.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/ref_count.h"

// Result of a task whose guard reported its owner gone.
constexpr int32_t kTaskSkipped = 9;

class TaskCall {
public:
    using Function = int32_t (*)(void* target, CRefCountSafe* arg);

    TaskCall() = default;
    TaskCall(const TaskCall& other);
    TaskCall(TaskCall&& other) noexcept;
    TaskCall& operator=(const TaskCall& other);
    TaskCall& operator=(TaskCall&& other) noexcept;
    ~TaskCall();

    // A member function of the target. Takes references on guard and argument.
    template <typename T>
    static TaskCall Bind(CRefCountSafe* guard, T* target, int32_t (T::*member)(CRefCountSafe*),
                         CRefCountSafe* arg, int32_t* result = nullptr)
    {
        static_assert(sizeof(member) <= sizeof(member_), "member pointer does not fit");
        TaskCall call(guard, target, arg, result);
        std::memcpy(call.member_, &member, sizeof(member));
        call.stub_ = &MemberStub<T>;
        return call;
    }
    // A plain function that gets the target.
    static TaskCall BindFunction(CRefCountSafe* guard, void* target, Function function, CRefCountSafe* arg,
                                 int32_t* result = nullptr);

    // kTaskSkipped without calling when the guard is missing or invalid; the result also goes
    // to the result slot when the call was made.
    int32_t Run() const;

    CRefCountSafe* guard() const { return guard_; }
    CRefCountSafe* arg() const { return arg_; }

private:
    using Stub = int32_t (*)(void* target, const unsigned char* member, CRefCountSafe* arg);

    TaskCall(CRefCountSafe* guard, void* target, CRefCountSafe* arg, int32_t* result);
    void Drop();

    template <typename T>
    static int32_t MemberStub(void* target, const unsigned char* member, CRefCountSafe* arg)
    {
        int32_t (T::*fn)(CRefCountSafe*);
        std::memcpy(&fn, member, sizeof(fn));
        return (static_cast<T*>(target)->*fn)(arg);
    }
    static int32_t FunctionStub(void* target, const unsigned char* member, CRefCountSafe* arg);

    CRefCountSafe* guard_ = nullptr;
    void* target_ = nullptr;
    // A member-function pointer (with its this-adjustment) kept bitwise, or a plain function.
    alignas(void*) unsigned char member_[2 * sizeof(void*)] = {};
    Stub stub_ = nullptr;
    CRefCountSafe* arg_ = nullptr;
    int32_t* result_ = nullptr;
};
