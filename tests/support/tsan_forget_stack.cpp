// Linked into the test programs of a ThreadSanitizer build only.
//
// ThreadSanitizer keeps a mutex's lock-order history until the mutex is destroyed, and
// libstdc++'s std::mutex never tells it so: a test case's mutexes on the main thread's stack
// live on in the next case's objects that land on the same addresses, and their unrelated lock
// orders join into a reported cycle that no run of either case can deadlock on. After each test
// case, every object it had on the main thread's stack is gone, so its mutexes are forgotten.
#include <gtest/gtest.h>
#include <sanitizer/tsan_interface.h>

#include <cstddef>

namespace {

// Below the listener's frame: the frames of the test case's body, its fixture's set-up and
// tear-down, and whatever they called.
constexpr size_t kForgottenStackBytes = 1 << 20;

class ForgetStackMutexes : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& /*info*/) override { Forget(); }

    __attribute__((noinline)) static void Forget()
    {
        char* const top = static_cast<char*>(__builtin_frame_address(0));
        // An address that never held a mutex is left as it is.
        for (char* p = top - kForgottenStackBytes; p < top; p += alignof(void*)) {
            __tsan_mutex_destroy(p, 0);
        }
    }
};

const bool kInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetStackMutexes);
    return true;
}();

}  // namespace
