// Requests from JavaScript take effect in the order they were made: initAudio is queued and
// stores its own "audio_profile" when it runs, so a setting made right after it (awaited, not
// waited for) must still come after it, and one made before it is its to replace. The MP3
// recorded next has the sample rate of the last request made.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { EventWaiter } from './event_waiter.mjs';
import { probeSampleRate } from './signal.mjs';
import { freshDir, loadModule } from './test_home.mjs';

const dir = freshDir('settings-order-');
const qep = loadModule({ QEPSIM_CAPTURE_SIGNAL: 'sine:440:-20', QEPSIM_PACING: '20' });

const events = [];
const waiter = new EventWaiter(60000);
function listener(name, data) {
  events.push([name, data]);
  waiter.notify();
}
const ends = ['recorderCompleted', 'recorderCancelled', 'recorderFailed'];
const recorderEnded = () => events.some(([name]) => ends.includes(name));

const cases = [
  { profile: 'low', beforeInit: false, rate: 8000 },
  { profile: 'high', beforeInit: false, rate: 44100 },
  { profile: 'low', beforeInit: true, rate: 16000 },
];
for (const c of cases) {
  test(`audio_profile ${c.profile} set ${c.beforeInit ? 'before' : 'right after'} initAudio: ${c.rate} Hz`, async () => {
    await qep.uninitAudio();
    events.length = 0;
    const setting = { key: 'audio_profile', value: c.profile };
    if (c.beforeInit) await qep.setAdvancedConfig(setting);
    await qep.initAudio({ config: '', tsfn: listener });
    if (!c.beforeInit) await qep.setAdvancedConfig(setting);
    const file = path.join(dir, `${c.profile}-${c.beforeInit ? 'before' : 'after'}.mp3`);
    await qep.startRecord({ filePath: file, maxDuration: 500 });
    await waiter.until(recorderEnded, () => `no recorder end within 60 s: ${JSON.stringify(events)}`);
    assert.deepEqual(events.filter(([name]) => ends.includes(name)).map(([name]) => name), ['recorderCompleted'],
      JSON.stringify(events));
    assert.equal(probeSampleRate(file), c.rate);
  });
}

// The module is left idle, so the process ends by itself.
after(async () => {
  await qep.uninitAudio();
});
