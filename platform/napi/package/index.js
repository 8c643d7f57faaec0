// The module "QEPAudio" for Node. The methods are assigned one by one so that both
// require('qepaudio') and `import { startRecord } from 'qepaudio'` find them.
'use strict';
const addon = require('./qepaudio.node');

exports.getVersion = addon.getVersion;
exports.setAdvancedConfig = addon.setAdvancedConfig;
exports.initAudio = addon.initAudio;
exports.uninitAudio = addon.uninitAudio;
exports.enableAgc = addon.enableAgc;
exports.enableAns = addon.enableAns;
exports.setAnsParam = addon.setAnsParam;
exports.setAudioRouteType = addon.setAudioRouteType;
exports.startRecord = addon.startRecord;
exports.completeRecord = addon.completeRecord;
exports.cancelRecord = addon.cancelRecord;
exports.isRecording = addon.isRecording;
exports.startPlay = addon.startPlay;
exports.stopPlay = addon.stopPlay;
exports.isPlaying = addon.isPlaying;
