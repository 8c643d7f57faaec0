/*
 * Turns engine results into public codes by table lookup.
 */
#include "api/engine_code_map.h"

int32_t MapEngineCode(int32_t code)
{
    static constexpr int32_t kTable[19] = {51, 1, 1, 31, 31, 31, 7, 31, 12, 11, 11, 8, 6, 5, 3, 3, 4, 1, 0};
    if (code < -18 || code > 0) return 1;
    // -10 reads index 8, giving 12.
    return kTable[code + 18];
}
