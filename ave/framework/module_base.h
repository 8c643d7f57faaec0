// Base of every engine module. The engine creates, wires, starts and stops modules in list
// order: OnCreate + SetContext; up.SetSink(out, down.GetSink(in)); all InitModule then all
// StartModule; all StopModule then all UninitModule.
#pragma once

#include "ave/framework/sink_record.h"

namespace VAV {

class EngineContext;

class CModuleBase {
public:
    explicit CModuleBase(const char* name);
    virtual ~CModuleBase();
    CModuleBase(const CModuleBase&) = delete;
    CModuleBase& operator=(const CModuleBase&) = delete;

    virtual int OnCreate() { return 0; }
    virtual int SetContext(EngineContext* /*context*/) { return 0; }
    virtual SinkRecord GetSink(int /*inputPort*/) { return SinkRecord{}; }
    virtual int SetSink(int /*outputPort*/, SinkRecord /*record*/) { return -1; }
    virtual int InitModule() { return 0; }
    virtual int StartModule() { return 0; }
    virtual int StopModule() { return 0; }
    virtual int UninitModule() { return 0; }
    virtual const char* GetName() const { return name_; }
    virtual void OnNotify(int /*code*/, intptr_t /*arg1*/, intptr_t /*arg2*/) {}

private:
    char* name_ = nullptr;
};

}  // namespace VAV
