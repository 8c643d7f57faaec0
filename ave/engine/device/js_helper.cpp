// ArkTS helper objects without an ArkTS side: every post fails at once, so creation fails at
// once and calls report "not ready".
#include "ave/engine/device/js_helper.h"

#include <new>

#include "ave/framework/ave_log.h"

namespace VAV {

struct JsObj {
    bool constructed = false;
};

namespace {

// The thread-safe function that would carry the creation to the ArkTS thread. None is ever
// registered here, so the post fails and nobody would answer: waiting for the 2000 ms
// time-out would only stall the caller.
int PostNewObject(JsObj* /*obj*/)
{
    return -1;
}

int NotReady(JsHelper* helper, const char* method, const char* signature, int args)
{
    AveLog(
        "[ERROR] jshelp -- InternalCallMethod internal call method [%s] of obj [0x%x] with sig [%s] and [%d] "
        "arguments  not ready!\n",
        method != nullptr ? method : "", static_cast<unsigned>(reinterpret_cast<uintptr_t>(helper)),
        signature != nullptr ? signature : "", args);
    return -1;
}

}  // namespace

int InternalNewJsObj(JsHelper* helper, const char* className, const char* /*signature*/)
{
    const unsigned self = static_cast<unsigned>(reinterpret_cast<uintptr_t>(helper));
    if (helper == nullptr || className == nullptr) {
        AveLog("[ERROR] jshelp -- InternalNewJsObj className is NULL [this=0x%x]\n", self);
        return -1;
    }
    if (helper->obj == nullptr) {
        helper->obj = new (std::nothrow) JsObj();
        if (helper->obj == nullptr) {
            AveLog("[ERROR] jshelp -- InternalNewJsObj new JsObj FAILED [this=0x%x, className=%s]\n", self,
                   className);
            return -1;
        }
    }
    if (helper->obj->constructed) {
        AveLog("[WARNING] osutils jsobj -- already construct\n");
        return 0;
    }
    const int posted = PostNewObject(helper->obj);
    if (posted != 0) {
        AveLog("[ERROR] jshelp -- InternalNewJsObj NewJsObject FAILED [this=0x%x, className=%s, rval=%d]\n",
               self, className, posted);
        return -1;
    }
    helper->obj->constructed = true;
    return 0;
}

void InternalDeleteJsObj(JsHelper* helper)
{
    if (helper == nullptr || helper->obj == nullptr) {
        return;
    }
    if (!helper->obj->constructed) {
        AveLog("[ERROR] osutils jsobj -- not construct yet\n");
    }
    delete helper->obj;
    helper->obj = nullptr;
    helper->ready = false;
}

int InternalCallMethodInt(JsHelper* helper, const char* method, const char* signature)
{
    if (helper == nullptr || !helper->ready) {
        if (helper != nullptr) {
            helper->lastError = -1;
        }
        NotReady(helper, method, signature, 0);
        return -1;
    }
    helper->lastError = -1;
    return -1;
}

int InternalCallMethodIntJZ(JsHelper* helper, const char* method, const char* signature, int64_t /*a*/,
                            int32_t /*b*/, int32_t* /*ret*/)
{
    return NotReady(helper, method, signature, 2);
}

void InternalCallMethodVoid(JsHelper* helper, const char* method, const char* signature)
{
    if (helper != nullptr) {
        helper->lastError = -1;
    }
    NotReady(helper, method, signature, 0);
}

int InternalCallMethodIntI(JsHelper* helper, const char* method, const char* signature, int32_t /*a*/,
                           int32_t* /*ret*/)
{
    return NotReady(helper, method, signature, 1);
}

int InternalCallMethodBool(JsHelper* helper, const char* method, const char* signature, bool* /*ret*/)
{
    if (helper != nullptr) {
        helper->lastError = -1;
    }
    return NotReady(helper, method, signature, 0);
}

}  // namespace VAV
