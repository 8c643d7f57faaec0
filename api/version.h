#pragma once

// Short version text reported by the library.
#define QEP_AUDIO_VERSION "1.0.4.59"
