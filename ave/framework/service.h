// Engine-wide facilities that the engine context stores and hands out by name.
#pragma once

#include <string>

#include "ave/framework/ref_obj.h"

namespace VAV {

class IService : public CRefObj {
public:
    virtual const char* GetName() const { return name_.c_str(); }

protected:
    explicit IService(const char* name) : name_(name) {}

private:
    std::string name_;
};

}  // namespace VAV
