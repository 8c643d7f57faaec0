/*
 * Builds the two banner texts, which share their layout and the logger's start time and differ in
 * the word after kBannerWord and the text appended after the closing parenthesis.
 */
#include "vlogger/src/banner.h"

#include "vlogger/src/log_format.h"

namespace vlogger {

std::string BeginBanner(const std::string& start_time_text)
{
    return FormatString("****************** %s %s ****************** (%s = %s)", kBannerWord, "begin",
                        "logger_init_steadytime", start_time_text.c_str());
}

std::string HeadInfoBanner(const std::string& start_time_text, const std::string& text)
{
    return FormatString("****************** %s %s ****************** (%s = %s):%s", kBannerWord, "headinfo",
                        "logger_init_steadytime", start_time_text.c_str(), text.c_str());
}

}  // namespace vlogger
