// The sorting and wording of microphone failures, run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import {
  MIC_BUSY,
  MIC_DENIED,
  MIC_MISSING,
  MIC_UNKNOWN,
  classifyMicError,
  listApps,
  micErrorNotice,
  refineMicCode,
  wordMicFailure,
} from '../js/micError.js';

// What the web view rejects a microphone request with: the name says what happened.
function domError(name, message = '') {
  const err = new Error(message);
  err.name = name;
  return err;
}

const LINUX_REPORT = (microphone) => ({ os: 'linux', microphone, accessibility: 'granted' });

const DENIED_NOTICE = {
  title: 'Quillan cannot use the microphone',
  body:
    'Microphone access for Quillan is switched off, so recording will not work. ' +
    'Turn it back on in System Settings → Privacy & Security → Microphone.',
  action: 'settings:microphone',
};
const MISSING_NOTICE = {
  title: 'No microphone found',
  body:
    'Quillan could not find a microphone to record from. ' +
    'Connect one or pick a different input device, then try again.',
  action: 'settings:microphone',
};
const BUSY_NAMELESS_NOTICE = {
  title: 'Your microphone is busy',
  body:
    'Another app is using the microphone, so Quillan could not record. Close it, then try again.',
  action: null,
};
const busyNotice = (apps) => ({
  title: 'Your microphone is busy',
  body:
    `${apps} is using the microphone, so Quillan could not record. ` +
    'Close it or leave the call, then try again.',
  action: null,
});
const FAILED_BARE_NOTICE = {
  title: 'Recording failed',
  body: 'Quillan could not start recording.',
  action: null,
};

test('every kind of microphone failure is sorted into its code', () => {
  const cases = [
    [
      'NotReadableError with its message',
      domError('NotReadableError', 'Could not start audio source'),
      MIC_BUSY,
    ],
    ['TrackStartError', domError('TrackStartError'), MIC_BUSY],
    ['AbortError', domError('AbortError', 'Starting audio failed'), MIC_BUSY],
    ['a plain error about the audio source', new Error('Could not start audio source'), MIC_BUSY],
    ['the text of a busy device', 'NotReadableError: Could not start audio source', MIC_BUSY],
    ['NotAllowedError', domError('NotAllowedError', 'The request is not allowed'), MIC_DENIED],
    ['SecurityError', domError('SecurityError'), MIC_DENIED],
    ['a permission text', 'Permission denied', MIC_DENIED],
    ['lower-case permission text', 'permission dismissed by the user', MIC_DENIED],
    ['NotFoundError', domError('NotFoundError', 'The object can not be found here.'), MIC_MISSING],
    ['DevicesNotFoundError', domError('DevicesNotFoundError'), MIC_MISSING],
    ['a missing device text', 'Requested device not found', MIC_MISSING],
    [
      'a refusal that also names the audio source',
      domError('NotAllowedError', 'Could not start audio source'),
      MIC_DENIED,
    ],
    [
      'the warm microphone time-out',
      new Error('Microphone not ready — try again in a second'),
      MIC_UNKNOWN,
    ],
    ['some other text', 'The recorder gave up', MIC_UNKNOWN],
    ['an empty text', '', MIC_UNKNOWN],
    ['nothing', undefined, MIC_UNKNOWN],
    ['null', null, MIC_UNKNOWN],
    [
      'an error with neither name nor message',
      Object.assign(new Error(''), { name: '' }),
      MIC_UNKNOWN,
    ],
    ['a number', 42, MIC_UNKNOWN],
  ];
  for (const [what, err, code] of cases) {
    assert.equal(classifyMicError(err), code, what);
  }
});

test('an object without name or message is classified by its text', () => {
  const thrown = { toString: () => 'NotReadableError from the driver' };
  assert.equal(classifyMicError(thrown), MIC_BUSY);
});

test('values that cannot be read are unknown instead of throwing', () => {
  const hostile = {
    get name() {
      throw new Error('getter');
    },
    toString() {
      throw new Error('no text');
    },
  };
  assert.equal(classifyMicError(hostile), MIC_UNKNOWN);
  assert.equal(classifyMicError(Symbol('mic')), MIC_UNKNOWN);
  assert.equal(classifyMicError(Object.create(null)), MIC_UNKNOWN);
});

test('only an unexplained failure is corrected, and only by a denied microphone', () => {
  const cases = [
    [MIC_UNKNOWN, { microphone: 'denied' }, MIC_DENIED],
    [MIC_UNKNOWN, { microphone: 'notdetermined' }, MIC_UNKNOWN],
    [MIC_UNKNOWN, { microphone: 'granted' }, MIC_UNKNOWN],
    [MIC_UNKNOWN, { microphone: 'unknown' }, MIC_UNKNOWN],
    [MIC_UNKNOWN, null, MIC_UNKNOWN],
    [MIC_UNKNOWN, undefined, MIC_UNKNOWN],
    [MIC_BUSY, { microphone: 'denied' }, MIC_BUSY],
    [MIC_MISSING, { microphone: 'denied' }, MIC_MISSING],
    [MIC_DENIED, { microphone: 'granted' }, MIC_DENIED],
  ];
  for (const [code, perms, refined] of cases) {
    assert.equal(refineMicCode(code, perms), refined, `${code} with ${JSON.stringify(perms)}`);
  }
});

test('the time-out of the warm microphone becomes denied only when the permission is', () => {
  const timeout = new Error('Microphone not ready — try again in a second');
  const code = classifyMicError(timeout);
  assert.equal(refineMicCode(code, LINUX_REPORT('denied')), MIC_DENIED);
  assert.equal(refineMicCode(code, LINUX_REPORT('notdetermined')), MIC_UNKNOWN);
});

test('the holders read as one phrase, skipping empty entries', () => {
  const cases = [
    [[], ''],
    [['Zoom'], 'Zoom'],
    [['Zoom', 'Teams'], 'Zoom and Teams'],
    [['Zoom', 'Teams', 'Discord'], 'Zoom, Teams and Discord'],
    [['Zoom', '', null, 'Teams'], 'Zoom and Teams'],
    [['', '  ', undefined], ''],
    [undefined, ''],
    ['Zoom', ''],
  ];
  for (const [holders, phrase] of cases) {
    assert.equal(listApps(holders), phrase, JSON.stringify(holders));
  }
});

test('each code has its notice', () => {
  const cases = [
    ['denied', [MIC_DENIED], DENIED_NOTICE],
    ['denied ignores names and raw text', [MIC_DENIED, ['Zoom'], 'NotAllowedError'], DENIED_NOTICE],
    ['missing', [MIC_MISSING], MISSING_NOTICE],
    ['missing ignores raw text', [MIC_MISSING, [], 'NotFoundError'], MISSING_NOTICE],
    ['busy without names', [MIC_BUSY], BUSY_NAMELESS_NOTICE],
    ['busy with only empty names', [MIC_BUSY, ['', null]], BUSY_NAMELESS_NOTICE],
    ['busy with one holder', [MIC_BUSY, ['Zoom'], 'NotReadableError'], busyNotice('Zoom')],
    [
      'busy with three holders',
      [MIC_BUSY, ['Zoom', 'Teams', 'Slack']],
      busyNotice('Zoom, Teams and Slack'),
    ],
    ['unknown without raw text', [MIC_UNKNOWN], FAILED_BARE_NOTICE],
    ['unknown with blank raw text', [MIC_UNKNOWN, [], '   '], FAILED_BARE_NOTICE],
    [
      'unknown keeps the raw text',
      [MIC_UNKNOWN, [], 'TimeoutError: Starting the recorder took too long'],
      {
        title: 'Recording failed',
        body:
          'Quillan could not start recording: TimeoutError: Starting the recorder took too long',
        action: null,
      },
    ],
    [
      'a code nobody knows reads as unknown',
      ['exploded', [], 'bad state'],
      {
        title: 'Recording failed',
        body: 'Quillan could not start recording: bad state',
        action: null,
      },
    ],
  ];
  for (const [what, args, notice] of cases) {
    assert.deepEqual(micErrorNotice(...args), notice, what);
  }
});

test('no notice but the unknown one shows the browser error names', () => {
  for (const code of [MIC_DENIED, MIC_MISSING, MIC_BUSY]) {
    const notice = micErrorNotice(code, ['Zoom'], 'NotReadableError: TrackStartError');
    assert.doesNotMatch(notice.body, /NotReadableError|TrackStartError/, code);
    assert.doesNotMatch(notice.title, /NotReadableError|TrackStartError/, code);
  }
});

test('every code, even a strange one, gives a notice with a title and a body', () => {
  for (const code of [MIC_DENIED, MIC_MISSING, MIC_BUSY, MIC_UNKNOWN, '', undefined, 7]) {
    const notice = micErrorNotice(code);
    assert.ok(notice.title.length > 0, `title for ${String(code)}`);
    assert.ok(notice.body.length > 0, `body for ${String(code)}`);
  }
});

// A fake command call that answers from a table and records what was asked.
function fakeInvoke(answers) {
  const asked = [];
  const invoke = async (command) => {
    asked.push(command);
    const answer = answers[command];
    if (answer instanceof Error) throw answer;
    return answer;
  };
  return { invoke, asked };
}

test('a start failure asks the back end only what its wording needs', async () => {
  const cases = [
    {
      what: 'a busy device names the holders and never reads the permission',
      err: domError('NotReadableError', 'Could not start audio source'),
      answers: { microphone_holders: ['Zoom', 'Teams'] },
      asked: ['microphone_holders'],
      code: MIC_BUSY,
      notice: busyNotice('Zoom and Teams'),
    },
    {
      what: 'a platform that cannot name the holders gives the nameless busy notice',
      err: domError('NotReadableError'),
      answers: { microphone_holders: [] },
      asked: ['microphone_holders'],
      code: MIC_BUSY,
      notice: BUSY_NAMELESS_NOTICE,
    },
    {
      what: 'a failed holders question gives the nameless busy notice',
      err: domError('TrackStartError'),
      answers: { microphone_holders: new Error('Internal error: no consent store') },
      asked: ['microphone_holders'],
      code: MIC_BUSY,
      notice: BUSY_NAMELESS_NOTICE,
    },
    {
      what: 'a holders answer that is not a list gives no names',
      err: domError('AbortError'),
      answers: { microphone_holders: { names: ['Zoom'] } },
      asked: ['microphone_holders'],
      code: MIC_BUSY,
      notice: BUSY_NAMELESS_NOTICE,
    },
    {
      what: 'a named refusal asks nothing',
      err: domError('NotAllowedError', 'Permission denied'),
      answers: {},
      asked: [],
      code: MIC_DENIED,
      notice: DENIED_NOTICE,
    },
    {
      what: 'a time-out with the permission now denied reads as denied',
      err: new Error('Microphone not ready — try again in a second'),
      answers: { check_permissions: LINUX_REPORT('denied') },
      asked: ['check_permissions'],
      code: MIC_DENIED,
      notice: DENIED_NOTICE,
    },
    {
      what: 'a time-out with the permission granted keeps its own words',
      err: new Error('Microphone not ready — try again in a second'),
      answers: { check_permissions: LINUX_REPORT('granted') },
      asked: ['check_permissions'],
      code: MIC_UNKNOWN,
      notice: {
        title: 'Recording failed',
        body: 'Quillan could not start recording: Microphone not ready — try again in a second',
        action: null,
      },
    },
    {
      what: 'a failed permission question leaves the failure unknown',
      err: 'recorder exploded',
      answers: { check_permissions: new Error('Internal error: probe failed') },
      asked: ['check_permissions'],
      code: MIC_UNKNOWN,
      notice: {
        title: 'Recording failed',
        body: 'Quillan could not start recording: recorder exploded',
        action: null,
      },
    },
  ];
  for (const { what, err, answers, asked, code, notice } of cases) {
    const fake = fakeInvoke(answers);
    const worded = await wordMicFailure(err, fake.invoke);
    assert.deepEqual(fake.asked, asked, what);
    assert.equal(worded.code, code, what);
    assert.deepEqual(worded.notice, notice, what);
  }
});

test('a command call that throws at once still gives a notice', async () => {
  const invoke = () => {
    throw new Error('bridge gone');
  };
  const worded = await wordMicFailure(domError('NotReadableError'), invoke);
  assert.deepEqual(worded, { code: MIC_BUSY, notice: BUSY_NAMELESS_NOTICE });
});
