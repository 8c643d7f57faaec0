// Test-only: Ooura's real DFT as exported by Debian's libwebrtc-audio-processing.
// isgn = 1: a[2k] = sum a[j] cos(2 pi jk/n), a[2k+1] = sum a[j] sin(2 pi jk/n), a[1] = Nyquist.
// ip[0] = 0 before the first call; ip needs 2 + sqrt(n/2) entries, w n/2 floats.
#pragma once

#include <cstddef>

extern "C" void WebRtc_rdft(size_t n, int isgn, float* a, size_t* ip, float* w);
