// The logger's internal exception; never leaves the logger or its factories.
#pragma once

#include <exception>
#include <string>

namespace vlogger {

class vlogger_ex : public std::exception {
public:
    explicit vlogger_ex(std::string msg);
    // msg + ": " + the system's text for `last_errno`.
    vlogger_ex(const std::string& msg, int last_errno);
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

}  // namespace vlogger
