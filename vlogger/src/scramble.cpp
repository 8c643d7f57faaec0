#include "vlogger/src/scramble.h"

namespace vlogger {

void ScrambleLine(char* data, size_t size, std::string_view key)
{
    ScramblePiece(data, size, key, 0);
}

size_t ScramblePiece(char* data, size_t size, std::string_view key, size_t position)
{
    if (key.empty()) return 0;
    const size_t klen = key.size();
    size_t k = position % klen;
    for (size_t i = 0; i < size; ++i, ++k) {
        if (k == klen) k = 0;
        const auto c = static_cast<unsigned char>(data[i]);
        if (c == 0 || c == '\n') continue;
        const auto x = static_cast<unsigned char>(c ^ static_cast<unsigned char>(key[k]));
        // Keeping these bytes keeps 0 and '\n' out of the output, and keeps the mapping an
        // involution: a kept byte meets the same rule on the way back.
        if (x == 0 || x == '\n') continue;
        data[i] = static_cast<char>(x);
    }
    return k == klen ? 0 : k;
}

}  // namespace vlogger
