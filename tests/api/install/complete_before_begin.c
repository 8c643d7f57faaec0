/* Linked into a copy of examples/voice_message.c with -Wl,--wrap=qep_audio_start_record: its
 * recording is completed before it begins, which the library answers with recorder failed 32
 * and then recorder cancelled, the recording's terminal event. The simulated microphone
 * delivers nothing until both requests have run, so the recording cannot begin before. */
#include <qep_audio.h>
#include <qepsim/qepsim.h>

#include <stdio.h>

void __real_qep_audio_start_record(const char* path, int32_t max_duration_ms);
void __wrap_qep_audio_start_record(const char* path, int32_t max_duration_ms);

void __wrap_qep_audio_start_record(const char* path, int32_t max_duration_ms)
{
    /* The program's lines in the order printed, its stdout beside its stderr. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    qepsim_set_manual(1);
    __real_qep_audio_start_record(path, max_duration_ms);
    qep_audio_complete_record();
    (void)qep_audio_is_recording(); /* answers once both requests have run */
    qepsim_set_pacing(4);
}
