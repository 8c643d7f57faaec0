// A module that accepts and discards frames, formats and events.
#pragma once

#include "ave/framework/module_base.h"

namespace VAV {

class NullModule : public CModuleBase {
public:
    NullModule();

    SinkRecord GetSink(int inputPort) override;
    int SetSink(int outputPort, SinkRecord record) override;

    const SinkRecord& StoredSink() const { return stored_; }

private:
    int OnData(IDataBuffer* frame, intptr_t word);
    int OnFormat(AudioFormatRecord* format);
    int OnEvent(EventRecord* event, intptr_t word);

    SinkRecord stored_;
};

}  // namespace VAV
