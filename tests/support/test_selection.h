// Which tests of the running suite this program runs. CTest may start one program per test
// case, so a suite's fixture made once per program can make only what the selected tests use.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qeptest {

// True when a test of the current suite whose name ends with `suffix` is selected (true
// outside a suite's set-up).
inline bool SelectedInSuite(const std::string& suffix)
{
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (suite == nullptr) return true;
    for (int i = 0; i < suite->total_test_count(); ++i) {
        const ::testing::TestInfo* info = suite->GetTestInfo(i);
        const std::string name = info->name();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 && info->should_run())
            return true;
    }
    return false;
}

}  // namespace qeptest
