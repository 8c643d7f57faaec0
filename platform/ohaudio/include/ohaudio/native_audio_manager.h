// Linux stand-in for OpenHarmony's OHAudio manager entry points (simulated device).
#pragma once

#include "ohaudio/native_audio_routing_manager.h"
