// Real and complex Fourier transforms on float buffers.
//
// Real modes (FFT_Init, sizes 32, 64, 128, 256, 512, 1024, 2048) use a packed layout:
//   out[0] = (2/n) sum x[j]                  (DC)
//   out[1] = (2/n) sum x[j] (-1)^j           (Nyquist)
//   out[2k] = (2/n) sum x[j] cos(2 pi jk/n), out[2k+1] = (2/n) sum x[j] sin(2 pi jk/n)
// i.e. 2/n times the conjugate of the usual DFT bin. FFT_Inverse takes that layout back
// to samples without scaling, so Inverse(Forward(x)) == x.
//
// Complex mode (FFT_InitLarge, power-of-two sizes 8..8192 floats = size/2 complex values
// stored re, im): forward Z[k] = (2/n) sum z[m] e^(+2 pi i mk/(n/2)), inverse uses e^(-...)
// unscaled.
//
// A workspace serves the mode and size of its last initialisation only; a transform of any
// other size is refused with -1. One thread at a time per workspace.
#pragma once

struct FftWorkspace;

int FFT_Create(FftWorkspace** out);
int FFT_Init(FftWorkspace* fft, int size, int vectorFlag);
int FFT_InitLarge(FftWorkspace* fft, int size);
int FFT_Forward(const float* in, float* out, int size, FftWorkspace* fft);
int FFT_Inverse(const float* in, float* out, int size, FftWorkspace* fft);
int FFT_Free(FftWorkspace** fft);
