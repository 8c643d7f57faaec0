// Sets an engine configuration key for a scope, then writes its default back, so one test's
// setting never leaks into the next.
#pragma once

#include <string>

#include "ave/framework/config_store.h"

namespace qeptest {

struct ConfigKey {
    std::string key, restore;
    ConfigKey(const std::string& k, const std::string& value, const std::string& defaultValue)
        : key(k), restore(defaultValue)
    {
        VAV::ConfigStore::Instance().SetConfig((key + "=" + value).c_str());
    }
    ~ConfigKey() { VAV::ConfigStore::Instance().SetConfig((key + "=" + restore).c_str()); }
    ConfigKey(const ConfigKey&) = delete;
    ConfigKey& operator=(const ConfigKey&) = delete;
};

}  // namespace qeptest
