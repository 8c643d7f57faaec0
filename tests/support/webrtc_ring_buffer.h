// Test-only: the common-audio ring buffer exported by Debian's libwebrtc-audio-processing.
#pragma once

#include <cstddef>

extern "C" {
// Queues fixed-size elements behind an opaque handle that the caller creates, initialises and
// finally frees. Counts are in elements, not bytes; the element size is set once at creation.
struct WebRtcRingBufferOpaque;
WebRtcRingBufferOpaque* WebRtc_CreateBuffer(size_t element_count, size_t element_size);
void WebRtc_InitBuffer(WebRtcRingBufferOpaque* handle);
void WebRtc_FreeBuffer(void* handle);
// `data_ptr` may come back pointing into the ring itself when the elements lie contiguously.
size_t WebRtc_ReadBuffer(WebRtcRingBufferOpaque* handle, void** data_ptr, void* data, size_t element_count);
size_t WebRtc_WriteBuffer(WebRtcRingBufferOpaque* handle, const void* data, size_t element_count);
int WebRtc_MoveReadPtr(WebRtcRingBufferOpaque* handle, int element_count);
size_t WebRtc_available_read(const WebRtcRingBufferOpaque* handle);
size_t WebRtc_available_write(const WebRtcRingBufferOpaque* handle);
}
