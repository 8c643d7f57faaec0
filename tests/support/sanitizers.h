// Which sanitizer the test code is built with, for GCC (__SANITIZE_*__) and clang
// (__has_feature) alike.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QEPTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEPTEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QEPTEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEPTEST_TSAN 1
#endif
#endif
