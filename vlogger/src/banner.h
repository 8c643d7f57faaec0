// The banners that mark the start of a logger's lines and the top of every rotated file.
#pragma once

#include <string>

namespace vlogger {

inline constexpr char kBannerWord[] = "ridezur";

// "****************** ridezur begin ****************** (logger_init_steadytime = <ms>)"
std::string BeginBanner(const std::string& start_time_text);
// The same with "headinfo" and ":<text>" appended.
std::string HeadInfoBanner(const std::string& start_time_text, const std::string& text);

}  // namespace vlogger
