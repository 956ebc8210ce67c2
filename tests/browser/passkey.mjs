// Drives Chromium through the sign-in roads of a running service as a person and the app would:
// a provider sign-in through the browser, a passkey added from a page of the service's origin
// with the bearer token, and a sign-in with that passkey on the service's own page. The passkey
// lives in a virtual authenticator of the DevTools protocol (CTAP2, internal transport, resident
// keys, user verification that always succeeds).
//
//   node tests/browser/passkey.mjs --base http://localhost:PORT --provider github \
//        --chromium /usr/bin/chromium --profile DIR --out DIR
//
// The app's side (the PKCE verifier, the exchange of the handed-back code, the bearer calls) is
// this script's own fetch; everything a browser does happens in the browser. It prints
// "browser pid N" once Chromium runs, then one line "result {json}" with what it saw:
// {"providerUser", "providerToken", "passkey": {"id", "credentialId", "options"}, "passkeyUser",
// "passkeyToken", "pageRequests"}, and exits 0. On any failure it saves a screenshot and the
// HTML of the page, and the console log, into --out, prints the log and the reason, and exits 1. Every wait is bounded, and the whole run too:
// after --limit seconds (90) the browser is killed and the script exits 2.
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import puppeteer from 'puppeteer-core';

const { values: opt } = parseArgs({
  options: {
    base: { type: 'string' },
    provider: { type: 'string', default: 'github' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    profile: { type: 'string' },
    out: { type: 'string' },
    limit: { type: 'string', default: '90' },
  },
});
for (const name of ['base', 'profile', 'out']) {
  if (!opt[name]) {
    console.error(`--${name} is required`);
    process.exit(64);
  }
}
const base = opt.base.replace(/\/$/, '');
// The app reaches the service by its loopback address: the browser needs the name localhost
// (its secure context), but this script's own resolver may find no name, or ::1 first, on a
// machine whose /etc/hosts says otherwise, while the service listens on 127.0.0.1.
const appBase = base.replace(/^http:\/\/localhost:/, 'http://127.0.0.1:');
const STEP_MS = 15_000;  // any one wait: a navigation, a hand-back, a request, a ceremony

let browser = null;
let browserPid = 0;
let page = null;
const consoleLog = [];
// Those waiting on the page, told of a policy violation or an uncaught error of its script.
const pageTrouble = new Set();
let step = 'launch';

// The PIDs of the processes in Chromium's process group. Puppeteer starts the browser as a
// group leader, so the group is the browser, its renderers and helpers, and nothing else; and
// its id names no other process while any of them lives.
function browserGroup(pgid) {
  const members = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      // "pid (comm) state ppid pgrp ...": comm may hold anything, so read after its last ')'.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      // A zombie is dead already and waits only for its parent.
      if (Number(fields[2]) === pgid && fields[0] !== 'Z') members.push(Number(entry));
    } catch {
      // gone while listed
    }
  }
  return members;
}

// Ends every process of Chromium's group by its PID, and waits (a bounded while) until none is
// left; after a clean close that is at most a renderer still on its way out.
async function killBrowser() {
  if (browserPid <= 0) return;
  const deadline = Date.now() + 5_000;
  for (let members = browserGroup(browserPid); members.length > 0; members = browserGroup(browserPid)) {
    if (Date.now() > deadline) {
      console.log(`browser processes still there: ${members.join(' ')}`);
      break;
    }
    for (const pid of members) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  browserPid = 0;
}

const watchdog = setTimeout(() => {
  console.error(`the whole run took over ${opt.limit} s (at step: ${step}); killing the browser`);
  printConsole();
  killBrowser().finally(() => process.exit(2));
}, Number(opt.limit) * 1000);

function within(ms, promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function base64url(bytes) {
  return Buffer.from(bytes).toString('base64url');
}

// A PKCE verifier and its S256 challenge, as the app makes them for each sign-in.
function pkce() {
  const verifier = base64url(randomBytes(32));
  const challenge = base64url(createHash('sha256').update(verifier).digest());
  return { verifier, challenge };
}

// One request of the app; the answer's status and its body, parsed when it is JSON.
async function app(method, route, { token, body } = {}) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const answer = await fetch(appBase + route, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    redirect: 'manual',
    signal: AbortSignal.timeout(STEP_MS),
  });
  const text = await answer.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    // not JSON; the text says what it was
  }
  return { status: answer.status, json, text };
}

function expectStatus(answer, status, what) {
  if (answer.status !== status) {
    throw new Error(`${what}: status ${answer.status}, expected ${status}: ${answer.text}`);
  }
}

// Runs `action` in the page and waits for the browser to be sent into the app: a request for a
// vantrelle: URL, which Chromium makes known only once it follows a redirect there, after its
// own checks of the redirect (the page's Content-Security-Policy among them). The navigation
// itself then fails, as the scheme has no handler here; that failure is expected. A policy
// violation or an uncaught error of the page's script ends the wait at once. Answers the
// hand-back's URL.
async function handBack(cdp, action, what) {
  let seen;
  let broken;
  const arrived = new Promise((resolve, reject) => {
    seen = (event) => {
      if (event.request.url.startsWith('vantrelle:')) resolve(event.request.url);
    };
    broken = (trouble) => reject(new Error(`${what}: ${trouble}`));
    cdp.on('Network.requestWillBeSent', seen);
    pageTrouble.add(broken);
  });
  try {
    await action().catch((error) => {
      // The navigation toward the app's scheme is aborted; any other failure is real.
      if (!/ERR_ABORTED|ERR_UNKNOWN_URL_SCHEME|net::ERR_FAILED/.test(String(error.message))) {
        throw error;
      }
    });
    return await within(STEP_MS, arrived, `${what}: the hand-back into the app`);
  } finally {
    cdp.off('Network.requestWillBeSent', seen);
    pageTrouble.delete(broken);
  }
}

// The app's part once the browser is handed back: the one-time code redeemed with the verifier.
async function redeem(url, verifier, device, what) {
  const back = new URL(url);
  if (`${back.protocol}//${back.host}${back.pathname}` !== 'vantrelle://auth/callback') {
    throw new Error(`${what}: handed back to ${url}`);
  }
  const error = back.searchParams.get('error');
  if (error !== null) throw new Error(`${what}: handed back with the error "${error}"`);
  const code = back.searchParams.get('code');
  if (!code) throw new Error(`${what}: handed back without a code: ${url}`);
  const exchanged = await app('POST', '/api/v1/auth/exchange', { body: { code, verifier, device } });
  expectStatus(exchanged, 200, `${what}: the exchange`);
  if (!exchanged.json?.token || !exchanged.json?.user?.id) {
    throw new Error(`${what}: the exchange answered ${exchanged.text}`);
  }
  return exchanged.json;
}

async function signInWithProvider(cdp) {
  step = 'provider sign-in';
  const { verifier, challenge } = pkce();
  const start = `${base}/api/v1/auth/${opt.provider}/start?challenge=${challenge}`;
  const url = await handBack(cdp, () => page.goto(start, { timeout: STEP_MS }), step);
  const session = await redeem(url, verifier, 'browser-provider', step);
  const me = await app('GET', '/api/v1/me', { token: session.token });
  expectStatus(me, 200, `${step}: /me`);
  if (me.json.id !== session.user.id) throw new Error(`${step}: /me answered ${me.text}`);
  return session;
}

// In a page of the service's origin, as the app's web view would: the creation options with
// the bearer token, the ceremony with the virtual authenticator, the answer posted back.
async function addPasskey(token) {
  step = 'adding a passkey';
  await page.goto(`${base}/api/v1/health`, { timeout: STEP_MS });
  const added = await within(
    STEP_MS,
    page.evaluate(async (bearer) => {
      const auth = { Authorization: `Bearer ${bearer}` };
      const asked = await fetch('/api/v1/passkeys/options', { method: 'POST', headers: auth });
      const optionsText = await asked.text();
      if (asked.status !== 200) return { step: 'options', status: asked.status, body: optionsText };
      const publicKey = PublicKeyCredential.parseCreationOptionsFromJSON(JSON.parse(optionsText));
      const credential = await navigator.credentials.create({ publicKey });
      const posted = await fetch('/api/v1/passkeys', {
        method: 'POST',
        headers: { ...auth, 'Content-Type': 'application/json' },
        body: JSON.stringify({ credential: credential.toJSON(), label: 'Browser test' }),
      });
      return {
        step: 'register',
        status: posted.status,
        body: await posted.text(),
        credentialId: credential.id,
        options: JSON.parse(optionsText),
      };
    }, token),
    `${step}: the ceremony in the page`,
  );
  if (added.step !== 'register' || added.status !== 201) {
    throw new Error(`${step}: ${added.step} answered ${added.status}: ${added.body}`);
  }
  return { id: JSON.parse(added.body).id, credentialId: added.credentialId, options: added.options };
}

// The app opens the service's passkey page; the page's own script asks the authenticator and
// posts the answer, and the service hands the browser back into the app. The page is the
// service's own: every request it leads to, but the hand-back, goes to the service's origin.
async function signInWithPasskey(cdp) {
  step = 'passkey sign-in';
  const { verifier, challenge } = pkce();
  const start = `${base}/api/v1/auth/passkey/start?challenge=${challenge}`;
  const requested = [];
  const record = (event) => requested.push(event.request.url);
  cdp.on('Network.requestWillBeSent', record);
  let url;
  try {
    url = await handBack(cdp, () => page.goto(start, { timeout: STEP_MS }), step);
  } finally {
    cdp.off('Network.requestWillBeSent', record);
  }
  const foreign = requested.filter((u) => !u.startsWith(`${base}/`) && !u.startsWith('vantrelle:'));
  if (foreign.length > 0) throw new Error(`${step}: the page requested ${foreign.join(', ')}`);
  const session = await redeem(url, verifier, 'browser-passkey', step);
  return { ...session, requested };
}

function printConsole() {
  console.log(`console of the page (${consoleLog.length} lines):`);
  for (const line of consoleLog) console.log(`  ${line}`);
}

async function keepEvidence() {
  mkdirSync(opt.out, { recursive: true });
  writeFileSync(path.join(opt.out, 'console.log'), consoleLog.join('\n') + '\n');
  if (!page) return;
  const name = step.replace(/[^a-z0-9]+/gi, '-');
  try {
    await within(STEP_MS, page.screenshot({ path: path.join(opt.out, `${name}.png`), fullPage: true }),
                 'screenshot');
    writeFileSync(path.join(opt.out, `${name}.html`), await within(STEP_MS, page.content(), 'page'));
    console.log(`screenshot and page of step "${step}" (${page.url()}) in ${opt.out}`);
  } catch (error) {
    console.log(`no screenshot: ${error.message}`);
  }
}

async function main() {
  browser = await within(
    30_000,
    puppeteer.launch({
      executablePath: opt.chromium,
      // headless: true is Chromium's new headless mode (--headless=new); no display is needed.
      headless: true,
      pipe: true,  // DevTools over the process's own pipes: no debugging port is opened
      userDataDir: opt.profile,
      protocolTimeout: STEP_MS * 2,
      timeout: 30_000,
      args: [
        // As root, and in containers without user namespaces, Chromium starts only without its
        // sandbox; the browser here loads nothing but the service and the fake provider.
        '--no-sandbox',
        '--disable-dev-shm-usage',
        '--disable-gpu',
        // Nothing leaves the machine: no background requests of the browser's own, and no name
        // resolves but localhost (the service and the fake provider are reached by address).
        '--no-first-run',
        '--no-default-browser-check',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--disable-default-apps',
        '--disable-breakpad',
        '--disable-features=Translate,OptimizationHints,MediaRouter',
        '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
      ],
    }),
    'starting Chromium',
  );
  browserPid = browser.process()?.pid ?? 0;
  console.log(`browser pid ${browserPid}`);
  console.log(`browser ${await browser.version()}`);

  page = await browser.newPage();
  page.setDefaultTimeout(STEP_MS);
  page.setDefaultNavigationTimeout(STEP_MS);
  page.on('console', (m) => {
    consoleLog.push(`${m.type()}: ${m.text()}`);
    if (m.type() === 'error' && m.text().includes('Content Security Policy')) {
      for (const notify of pageTrouble) notify(m.text());
    }
  });
  page.on('pageerror', (e) => {
    consoleLog.push(`pageerror: ${e.message}`);
    for (const notify of pageTrouble) notify(`the page's script failed: ${e.message}`);
  });
  page.on('requestfailed', (r) => consoleLog.push(`requestfailed: ${r.url()} ${r.failure()?.errorText}`));

  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  step = 'virtual authenticator';
  await cdp.send('WebAuthn.enable', { enableUI: false });
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2',
      transport: 'internal',
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
    },
  });

  const provider = await signInWithProvider(cdp);
  const result = { providerUser: provider.user, providerToken: provider.token };
  result.passkey = await addPasskey(provider.token);
  const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
  if (credentials.length !== 1 || !credentials[0].isResidentCredential) {
    throw new Error(`the authenticator holds ${JSON.stringify(credentials)}`);
  }

  step = 'signing out';
  expectStatus(await app('POST', '/api/v1/auth/logout', { token: provider.token }), 204, step);
  expectStatus(await app('GET', '/api/v1/me', { token: provider.token }), 401, `${step}: /me`);

  const passkey = await signInWithPasskey(cdp);
  const me = await app('GET', '/api/v1/me', { token: passkey.token });
  expectStatus(me, 200, `${step}: /me`);
  result.passkeyUser = me.json;
  result.passkeyToken = passkey.token;
  result.pageRequests = passkey.requested;
  step = 'done';
  console.log(`result ${JSON.stringify(result)}`);
}

let status = 0;
try {
  await main();
} catch (error) {
  status = 1;
  console.log(`FAILED at step "${step}": ${error.stack ?? error}`);
  await keepEvidence();
  printConsole();
} finally {
  if (browser) {
    await within(5_000, browser.close(), 'closing Chromium').catch((e) => console.log(e.message));
  }
  await killBrowser();
  clearTimeout(watchdog);
}
process.exit(status);
