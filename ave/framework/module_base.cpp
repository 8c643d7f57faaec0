#include "ave/framework/module_base.h"

#include <cstdlib>
#include <cstring>

namespace VAV {

CModuleBase::CModuleBase(const char* name)
{
    // A failed copy leaves the name null, as callers of GetName expect.
    name_ = strdup(name != nullptr ? name : "<module>");
}

CModuleBase::~CModuleBase()
{
    std::free(name_);
    name_ = nullptr;
}

}  // namespace VAV
