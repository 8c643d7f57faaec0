#include "base/strutf8.h"

#include <cstdlib>
#include <cstring>

namespace vost {

namespace {
// Smallest power of two greater than need; 0 when that does not fit in 32 bits.
uint32_t CapacityFor(uint32_t need)
{
    uint32_t highest = 1;
    while (highest <= need / 2) {
        highest <<= 1;
    }
    return highest >= 0x80000000u ? 0 : highest << 1;
}
}  // namespace

strutf8& strutf8::operator=(const strutf8& other)
{
    if (this != &other) {
        Assign(other.data_, other.length_);
    }
    return *this;
}

strutf8::~strutf8()
{
    Assign(nullptr, 0);
}

bool strutf8::Assign(const char* text)
{
    return Assign(text, 0);
}

bool strutf8::Assign(const char* text, uint32_t length)
{
    if (text != nullptr && length == 0) {
        size_t n = strlen(text);
        if (n >= 0xFFFFFFFFu) {
            return false;
        }
        length = static_cast<uint32_t>(n);
    }
    if (text == nullptr || length == 0) {
        free(data_);
        capacity_ = 0;
        length_ = 0;
        data_ = nullptr;
        return true;
    }
    uint32_t need = length + 1;
    uint32_t wanted = CapacityFor(need);
    if (need < capacity_ / 2 || length >= capacity_) {
        if (wanted == 0) {
            return false;
        }
        // The text may live inside the old buffer, so copy before the old buffer goes.
        char* buffer = static_cast<char*>(malloc(static_cast<size_t>(wanted) + 1));
        if (buffer == nullptr) {
            return false;
        }
        memcpy(buffer, text, length);
        buffer[length] = '\0';
        free(data_);
        data_ = buffer;
        capacity_ = wanted;
        length_ = length;
        return true;
    }
    memmove(data_, text, length);
    data_[length] = '\0';
    length_ = length;
    return true;
}

}  // namespace vost
