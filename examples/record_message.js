// Records a voice message from the microphone until Ctrl-C, then completes it: the file is
// written whole, and the program ends.
//
//   node record_message.js FILE
//
// FILE ends in ".m4a" (AAC-LC in MP4), ".aac" (AAC-LC, ADTS) or ".mp3". Node's own answer to
// Ctrl-C (SIGINT) ends the process at once and leaves only a hidden file beside FILE; this
// program takes the signal and asks the module to complete the recording instead. A second
// Ctrl-C ends it at once. A recording also completes by itself at 5 minutes. On Linux the
// microphone is the simulated device: QEPSIM_CAPTURE_SIGNAL=sine:440:-20 gives it a tone
// (QEPSIM_CAPTURE_FILE=voice.wav a WAV file). Run it in a project that installed the package
// (npm install qepaudio-1.0.4.tgz):
//
//   QEPSIM_CAPTURE_SIGNAL=sine:440:-20 node record_message.js message.m4a
'use strict';
const qep = require('qepaudio');

const file = process.argv[2];
if (!file) {
  console.error('usage: node record_message.js FILE (.m4a, .aac or .mp3)');
  process.exit(2);
}

// Resolves with [name, data] of the recording's terminal event.
let recordingEnded;
const ended = new Promise((resolve) => { recordingEnded = resolve; });

function listener(name, data) {
  switch (name) {
    case 'recorderStarted':
      console.log(`recording into ${file}; Ctrl-C completes it`);
      break;
    case 'recorderProgress':
      console.log(`${data} ms`);
      break;
    case 'recorderFailed':
      // 32: completed before it began, so cancelled instead; recorderCancelled follows and
      // ends the recording.
      if (data === 32) {
        console.log('completed before the recording began: cancelled');
        break;
      }
      recordingEnded([name, data]);
      break;
    case 'recorderCompleted':
    case 'recorderCancelled':
      recordingEnded([name, data]);
      break;
    case 'error':
      // 15 (the log cannot be written) leaves the recording running; the others end it with
      // their own recorder event.
      console.error(`error ${data.code}: ${data.message}`);
      break;
  }
}

async function main() {
  await qep.initAudio({ config: '', tsfn: listener });
  // Taken before the recording is asked for, so that no Ctrl-C meets Node's default while it
  // runs. `once`: after the first, Node's default is back, and a second Ctrl-C ends the program.
  const complete = () => {
    console.log('completing');
    qep.completeRecord();
  };
  process.once('SIGINT', complete);
  await qep.startRecord({ filePath: file, maxDuration: 300000 });
  // A Ctrl-C before the recording began cancels it (recorderFailed 32, then recorderCancelled;
  // nothing kept).
  const [name, data] = await ended;
  process.off('SIGINT', complete);
  await qep.uninitAudio();
  if (name !== 'recorderCompleted') {
    console.error(`${file}: not recorded (${name}${data === undefined ? '' : ` ${data}`})`);
    process.exitCode = 1;
    return;
  }
  console.log(`${file}: ${data} ms`);
}
main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
