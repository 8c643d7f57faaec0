/*
 * Keeps text settings in a map guarded by one mutex and converts them to a type only when they are
 * read. Writers split a text into key and value, and a later value for a key replaces the earlier
 * one. The typed getters all look up through one function that copies the value out, and fall back
 * to the caller's default when the key is absent.
 */
#include "ave/framework/config_store.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ave/framework/ave_log.h"

namespace VAV {

ConfigStore& ConfigStore::Instance()
{
    // The initialiser runs once even with several threads calling, so the defaults are in place
    // before anyone gets the store and cannot overwrite a setting made through it later.
    static ConfigStore* store = [] {
        static ConfigStore instance;
        instance.SetConfig("video_encoder_rc=ABR");
        instance.SetConfig("video_encoder_crf=23");
        instance.SetConfig("audio_device_mode=3");
        instance.SetConfig("lower_audio_cap_sample_rate=0");
        return &instance;
    }();
    return *store;
}

ConfigStore::~ConfigStore()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    values_.clear();
}

void ConfigStore::SetConfig(const char* text)
{
    if (text == nullptr) {
        return;
    }
    AveLogLevel(kAveLogInfo, "[INFO] engine -- SetConfig  %s\n", text);
    const std::string all(text);
    // "a=b=c" gives key "a" and value "b=c". Spaces are kept, so "a =1" sets the key "a ", which a
    // lookup of "a" does not find.
    const size_t eq = all.find('=');
    std::string key = eq == std::string::npos ? all : all.substr(0, eq);
    std::string value = eq == std::string::npos ? all : all.substr(eq + 1);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    values_[std::move(key)] = std::move(value);
}

bool ConfigStore::Find(const char* key, std::string& value)
{
    if (key == nullptr) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) {
        return false;
    }
    // Copied under the lock, since a later SetConfig may change the stored string. On a miss the
    // output is left untouched.
    value = it->second;
    return true;
}

int ConfigStore::GetInt(const char* key, int defaultValue)
{
    std::string value;
    // The default covers only an absent key: "abc" reads as 0 and "12x" as 12.
    return Find(key, value) ? std::atoi(value.c_str()) : defaultValue;
}

int ConfigStore::GetWholeNumber(const char* key, int defaultValue)
{
    std::string value;
    if (!Find(key, value)) return defaultValue;
    const char* text = value.c_str();
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    if (*text == '\0') return defaultValue;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    // Where long has 64 bits, 3000000000 parses without ERANGE and only the int range check
    // rejects it. "0x10" stops at the x and gives the default.
    if (end == text || *end != '\0' || errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return defaultValue;
    return static_cast<int>(number);
}

bool ConfigStore::GetBool(const char* key, bool defaultValue)
{
    std::string value;
    return Find(key, value) ? value != "false" : defaultValue;
}

void ConfigStore::GetString(std::string& out, const char* key, const char* defaultValue)
{
    if (!Find(key, out)) {
        out = defaultValue != nullptr ? defaultValue : "";
    }
}

std::string ConfigStore::GetString(const char* key, const char* defaultValue)
{
    std::string out;
    GetString(out, key, defaultValue);
    return out;
}

namespace {
// The defaults exist from load on, as the engine and the public interface expect.
const bool g_configDefaultsAtLoad = (ConfigStore::Instance(), true);
}  // namespace

}  // namespace VAV

void SetEngineConfig(const char* text)
{
    VAV::ConfigStore::Instance().SetConfig(text);
}
