/*
 * Takes frames, formats and events from upstream and drops them, answering 0 each time.
 */
#include "ave/framework/null_module.h"

namespace VAV {

NullModule::NullModule() : CModuleBase("null") {}

SinkRecord NullModule::GetSink(int /*inputPort*/)
{
    // The delegates point at this object, so the record must not outlive it.
    SinkRecord record;
    record.data = DataDelegate::Bind(this, &NullModule::OnData);
    record.format = FormatDelegate::Bind(this, &NullModule::OnFormat);
    record.event = EventDelegate::Bind(this, &NullModule::OnEvent);
    return record;
}

int NullModule::SetSink(int /*outputPort*/, SinkRecord record)
{
    // One slot serves every port: a later call replaces the record.
    stored_ = record;
    return 0;
}

int NullModule::OnData(IDataBuffer*, intptr_t)
{
    return 0;
}
int NullModule::OnFormat(AudioFormatRecord*)
{
    return 0;
}
int NullModule::OnEvent(EventRecord*, intptr_t)
{
    return 0;
}

}  // namespace VAV
