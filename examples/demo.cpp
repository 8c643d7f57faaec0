// QEPAudio demo: shows what the library can do so far.
#include <cstdio>

extern "C" {
#include <fdk-aac/aacenc_lib.h>
#include <lame/lame.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}
#include <fmt/format.h>

#include "api/version.h"
#include "ave/dsp/speech/webrtc_vad_api.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"

namespace {

void PrintEngineLine(unsigned level, const char* text)
{
    std::printf("  engine log (level %u): %s", level, text);
}

void PrintLibraries()
{
    LIB_INFO info[FDK_MODULE_LAST] = {};
    FDKinitLibInfo(info);
    aacEncGetLibInfo(info);
    const char* fdk = "?";
    for (auto& i : info) {
        if (i.module_id == FDK_AACENC) {
            fdk = i.versionStr;
        }
    }
    VadInst* vad = WebRtcVad_Create();
    const bool vadOk = vad != nullptr && WebRtcVad_Init(vad) == 0;
    WebRtcVad_Free(vad);
    std::printf("%s", fmt::format("Libraries: libavformat {}.{}, libavcodec {}.{}, libavutil {}.{}, fdk-aac {}, LAME {}, fmt {}, WebRTC VAD {}\n",
                                  AV_VERSION_MAJOR(avformat_version()), AV_VERSION_MINOR(avformat_version()),
                                  AV_VERSION_MAJOR(avcodec_version()), AV_VERSION_MINOR(avcodec_version()),
                                  AV_VERSION_MAJOR(avutil_version()), AV_VERSION_MINOR(avutil_version()), fdk,
                                  get_lame_version(), FMT_VERSION, vadOk ? "ready" : "unavailable")
                          .c_str());
}

}  // namespace

int main()
{
    std::printf("QEPAudio %s\n", QEP_AUDIO_VERSION);
    PrintLibraries();

    std::printf("Engine log lines through the installed receiver:\n");
    SetAveLogCallback(&PrintEngineLine);
    AveLogLevel(2, "[INFO] demo -- engine log entry points ready\n");
    SetEngineConfig("audio_profile=medium");
    std::printf("Configuration: audio_profile=%s, audio_device_mode=%d\n",
                VAV::ConfigStore::Instance().GetString("audio_profile", "").c_str(),
                VAV::ConfigStore::Instance().GetInt("audio_device_mode", -1));
    SetAveLogCallback(nullptr);
    return 0;
}
