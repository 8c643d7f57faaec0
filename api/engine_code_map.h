// Engine result codes (-18..0) turned into the public codes of the failed events.
#pragma once

#include <cstdint>

// Codes outside -18..0 give 1.
int32_t MapEngineCode(int32_t code);
