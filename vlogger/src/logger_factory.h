// Builders of sinks and of the asynchronous logger. They never throw: an empty result is
// their only sign of failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vlogger/src/async_logger.h"
#include "vlogger/src/msvc_sink.h"
#include "vlogger/src/rotating_file_sink.h"
#include "vlogger/src/stdout_console_sink.h"

std::shared_ptr<vlogger::MsvcSink> CreateMsvcSink();
// Creates missing directories and opens (appending) the newest file. On failure, `why` (when
// given) says what kept it from the file.
std::shared_ptr<vlogger::RotatingFileSink> CreateRotatingFileSink(const std::string& base_name,
                                                                  uint64_t max_size, uint64_t max_files,
                                                                  const std::string& scramble_key,
                                                                  int32_t rotate_on_open,
                                                                  std::string* why = nullptr);
std::shared_ptr<vlogger::StdoutConsoleSink> CreateStdoutConsoleSink();
// One worker and a queue of 8192 messages. A caller never waits: a record that finds the queue
// full is dropped and counted in the file, and a flush is done after the records queued before.
std::shared_ptr<vlogger::AsyncLogger> CreateAsyncLogger(const std::shared_ptr<vlogger::Sink>* sinks,
                                                        size_t count);
