// The sign-in panel's wording without a browser: which sentence a failed sign-in shows, the
// domain notice, and the domain list the panel carries, which must be the one the back end is
// built with. Run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  ALLOWED_EMAIL_DOMAINS,
  TIMED_OUT_SENTENCE,
  domainNotice,
  domainSentence,
  signInFailureText,
} from '../js/components/SignInPanel.js';

const DOMAIN_SENTENCE = 'Only @quillan-deruz.com and @deruz.com emails are allowed';

test('the domain list is the build default of the back end', () => {
  const cmake = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8');
  const match = cmake.match(/set\(ALLOWED_EMAIL_DOMAINS "([^"]*)"/);
  assert.ok(match, 'CMakeLists.txt sets ALLOWED_EMAIL_DOMAINS');
  assert.deepEqual(
    [...ALLOWED_EMAIL_DOMAINS],
    match[1].split(',').map((domain) => domain.trim()),
  );
});

test('the notice and the domain sentence name each domain with its "@"', () => {
  assert.equal(domainSentence(), DOMAIN_SENTENCE);
  assert.equal(domainNotice(), 'Only @quillan-deruz.com and @deruz.com corporate emails are allowed.');
  assert.equal(domainSentence(['a.example', 'b.example']), 'Only @a.example and @b.example emails are allowed');
});

test('a failed sign-in shows the domain sentence, the time-out sentence or the whole text', () => {
  const cases = [
    // The back end's own domain refusal, and anything naming the first domain's label.
    [DOMAIN_SENTENCE, DOMAIN_SENTENCE],
    ['InvalidEmailDomain', DOMAIN_SENTENCE],
    ['ada@quillan-deruz.example was refused', DOMAIN_SENTENCE],
    // The back end's 120-s browser wait, and only that wording.
    ['OAuth error: OAuth timed out — no response from browser', TIMED_OUT_SENTENCE],
    [
      'OAuth error: Token exchange via proxy failed: HTTP error: Connection timed out (os error 110)',
      'OAuth error: Token exchange via proxy failed: HTTP error: Connection timed out (os error 110)',
    ],
    ['OAuth error: OAuth state mismatch — possible CSRF', 'OAuth error: OAuth state mismatch — possible CSRF'],
    ['OAuth error: Google returned error: access_denied', 'OAuth error: Google returned error: access_denied'],
    [new Error('the command channel is not available'), 'the command channel is not available'],
  ];
  for (const [error, shown] of cases) assert.equal(signInFailureText(error), shown, String(error));
});
