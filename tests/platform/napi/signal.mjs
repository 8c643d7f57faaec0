// Signal checks of the JavaScript tests: a tone's length, level and pitch in decoded audio, FFmpeg's
// decode of a coded file, and the samples of a WAV file.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';

// The tone in a signal, measured per 10 ms window so that a block of silence the speaker got
// while the player was late (a loaded machine) shifts nothing: how long it is loud (windows
// above -45 dBFS), the median level of those windows, and the median period between rising
// zero crossings.
export function measureTone(x, rate) {
  const w = rate / 100;
  const levels = [];
  for (let at = 0; at + w <= x.length; at += w) {
    let sum = 0;
    for (let i = at; i < at + w; ++i) sum += x[i] * x[i];
    const db = 10 * Math.log10(sum / w);
    if (db > -45) levels.push(db);
  }
  const periods = [];
  let last = -1;
  for (let i = 1; i < x.length; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      // Exact crossing by linear interpolation.
      const at = i - x[i] / (x[i] - x[i - 1]);
      if (last >= 0 && at - last < rate / 100) periods.push(at - last);
      last = at;
    }
  }
  return { loudMs: levels.length * 10, levelDbfs: median(levels), pitchHz: rate / median(periods) };
}
function median(values) {
  const v = [...values].sort((p, q) => p - q);
  return v.length > 0 ? v[v.length >> 1] : NaN;
}
const toFloat = (int16) => Float32Array.from(int16, (v) => v / 32768);

// FFmpeg's decode of a coded file, as mono 16 kHz.
export function decodeFile(file) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', file, '-ac', '1', '-ar', '16000', '-f', 's16le', '-'], {
    maxBuffer: 64 << 20,
  });
  assert.equal(r.status, 0, String(r.stderr));
  const pcm = new Int16Array(r.stdout.buffer, r.stdout.byteOffset, r.stdout.length >> 1);
  return { rate: 16000, samples: toFloat(pcm) };
}

// A 16-bit PCM WAV, first channel.
export function readWav(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString('latin1', 0, 4), 'RIFF');
  assert.equal(b.toString('latin1', 8, 12), 'WAVE');
  let channels = 0;
  let rate = 0;
  for (let at = 12; at + 8 <= b.length;) {
    const id = b.toString('latin1', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      channels = b.readUInt16LE(at + 10);
      rate = b.readUInt32LE(at + 12);
      assert.equal(b.readUInt16LE(at + 22), 16);
    } else if (id === 'data') {
      const end = Math.min(b.length, at + 8 + size);
      const frames = Math.floor((end - at - 8) / (2 * channels));
      const samples = new Float32Array(frames);
      for (let i = 0; i < frames; ++i) samples[i] = b.readInt16LE(at + 8 + 2 * i * channels) / 32768;
      return { rate, samples };
    }
    at += 8 + size + (size & 1);
  }
  assert.fail(`no data chunk in ${file}`);
}

// The sample rate of the first audio stream of a coded file, as ffprobe reads it.
export function probeSampleRate(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'stream=sample_rate',
    '-of', 'csv=p=0', file]);
  assert.equal(r.status, 0, String(r.stderr));
  return Number(String(r.stdout).trim());
}
