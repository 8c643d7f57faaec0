// Process-wide key=value configuration. Every reader supplies its own default.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace VAV {

class ConfigStore {
public:
    static ConfigStore& Instance();

    // "key=value"; the key ends at the first '='. Text without '=' is both key and value.
    void SetConfig(const char* text);

    int GetInt(const char* key, int defaultValue);
    // For counts and sizes the application sets: the default also when the text is not a
    // whole number in int range ("abc", "2x", "", "99999999999"), as if the key were absent.
    int GetWholeNumber(const char* key, int defaultValue);
    // False only for the exact value "false".
    bool GetBool(const char* key, bool defaultValue);
    void GetString(std::string& out, const char* key, const char* defaultValue);
    std::string GetString(const char* key, const char* defaultValue);

    ~ConfigStore();

private:
    ConfigStore() = default;
    bool Find(const char* key, std::string& value);

    std::recursive_mutex mutex_;
    std::map<std::string, std::string> values_;
};

}  // namespace VAV

// Hands one key=value text to the store on the caller's thread.
void SetEngineConfig(const char* text);
