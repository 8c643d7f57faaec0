// A growable byte string. The capacity is 0 or a power of two; the buffer holds capacity + 1
// bytes and the byte after the content is always 0.
#pragma once

#include <cstdint>

namespace vost {

class strutf8 {
public:
    strutf8() = default;
    // A length of 0 with a non-null text takes the text up to its terminating zero.
    strutf8(const char* text, uint32_t length = 0) { Assign(text, length); }
    strutf8(const strutf8& other) { Assign(other.data_, other.length_); }
    strutf8& operator=(const strutf8& other);
    virtual ~strutf8();

    // Replaces the content; null or empty frees the buffer. When memory runs out the old
    // content stays and the result is false.
    bool Assign(const char* text, uint32_t length);
    bool Assign(const char* text);

    uint32_t Capacity() const { return capacity_; }
    uint32_t Length() const { return length_; }
    // Null when the string owns no buffer.
    const char* Data() const { return data_; }
    // Never null.
    const char* CStr() const { return data_ != nullptr ? data_ : ""; }
    bool Empty() const { return length_ == 0; }

private:
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
    char* data_ = nullptr;
};

}  // namespace vost
