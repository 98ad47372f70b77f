// The operator page in headless Chromium (Debian's chromium, driven by playwright-core)
// against a harness that serves it on 127.0.0.1 with a kiosk, photos and a fake spooler.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';

const HARNESS = process.env.OPERATOR_HARNESS;
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const PASSWORD = 'blue-heron-42';
const WAIT_MS = 20000;

let browser;

// Starts the harness and resolves with its port; it stops when its standard input closes.
function startHarness(args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(HARNESS, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    let output = '';
    const timer = setTimeout(() => reject(new Error('harness did not report its port: ' + output)), 30000);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error('harness ended early with ' + code + ': ' + output)));
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = /^PORT (\d+)$/m.exec(output);
      if (!match) return;
      clearTimeout(timer);
      resolve({
        port: Number(match[1]),
        stop: () => new Promise((done) => {
          child.removeAllListeners('exit');
          if (child.exitCode !== null) return done();
          const kill = setTimeout(() => child.kill('SIGKILL'), 10000);
          child.on('exit', () => { clearTimeout(kill); done(); });
          child.stdin.end();
        }),
      });
    });
  });
}

// A fresh page on the operator page; every page error or policy violation is kept, and with
// `failures` every request that failed on the network (the login's 204 counts as aborted).
async function openOperatorPage(port, { failures = false } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push('pageerror: ' + error.message));
  if (failures) {
    page.on('requestfailed', (request) => {
      const error = request.failure()?.errorText;
      if (error !== 'net::ERR_ABORTED') problems.push(`failed: ${request.method()} ${request.url()} ${error}`);
    });
  }
  page.on('console', (message) => {
    if (/Content[- ]Security[- ]Policy|Refused to/i.test(message.text())) problems.push('console: ' + message.text());
  });
  await page.goto(`http://127.0.0.1:${port}/operator`);
  return { page, context, problems };
}

async function logIn(page, password) {
  await page.locator('#login-panel').waitFor({ state: 'visible', timeout: WAIT_MS });
  await page.fill('#password', password);
  await page.click('#connect');
}

before(async () => {
  assert.ok(HARNESS, 'OPERATOR_HARNESS must name the harness program');
  // Playwright gives the browser a fresh temporary profile of its own.
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    timeout: 60000,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
});

test('an operator logs in, picks a photo and sees its print submitted', async () => {
  const harness = await startHarness();
  const { page, context, problems } = await openOperatorPage(harness.port);
  try {
    await logIn(page, PASSWORD);
    await page.locator('#workspace').waitFor({ state: 'visible', timeout: WAIT_MS });
    assert.equal(await page.textContent('#connection'), 'Connected');
    assert.equal(await page.isVisible('#login-panel'), false);
    await page.waitForFunction(() => document.getElementById('gallery-status').textContent === '3 printable photos',
      null, { timeout: WAIT_MS });
    assert.equal(await page.textContent('#event-name'), 'Summer Party');
    // The previews load under the page's policy.
    await page.waitForFunction(() => [...document.querySelectorAll('.photo-tile img')]
      .every((img) => img.complete && img.naturalWidth > 0), null, { timeout: WAIT_MS });
    assert.equal(await page.isDisabled('#print'), true);

    await page.locator('.photo-tile').first().click();
    assert.equal(await page.textContent('#selected-photo'), 'newest.jpg');
    assert.equal(await page.isDisabled('#print'), false);
    assert.equal(await page.textContent('#printer option:checked'), 'Booth Printer (Default)');
    await page.fill('#copies', '2');
    await page.click('#print');
    await page.waitForFunction(() => document.getElementById('print-status').textContent === 'Print queued.',
      null, { timeout: WAIT_MS });
    await page.waitForFunction(() => /submitted · Submitted to Windows spooler/
      .test(document.getElementById('job-list').textContent), null, { timeout: WAIT_MS });
    const row = await page.textContent('#job-list .job');
    assert.match(row, /newest\.jpg/);
    assert.match(row, /Booth Printer · 2 copies/);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await harness.stop();
  }
});

test('a wrong password is shown under the form', async () => {
  const harness = await startHarness();
  const { page, context, problems } = await openOperatorPage(harness.port);
  try {
    await logIn(page, 'not-the-password');
    await page.waitForFunction(() => document.getElementById('login-status').textContent !== '', null,
      { timeout: WAIT_MS });
    assert.equal(await page.textContent('#login-status'), 'Invalid password (ERR-AUTH-001)');
    assert.equal(await page.isVisible('#workspace'), false);
    assert.equal(await page.textContent('#connection'), 'Disconnected');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await harness.stop();
  }
});

test('a new device loads the page and logs in at the first try while a crowd of slow heads keeps it full',
  async () => {
    // The crowd comes from addresses of 127.3.0.0/16; the browser, at 127.0.0.1, is a device
    // the page has not seen yet.
    const harness = await startHarness(['--siege', '48 addresses x 16 trickling heads']);
    let opened;
    try {
      opened = await openOperatorPage(harness.port, { failures: true });
      const { page, problems } = opened;
      await logIn(page, PASSWORD);
      await page.locator('#workspace').waitFor({ state: 'visible', timeout: WAIT_MS });
      assert.equal(await page.textContent('#connection'), 'Connected');
      assert.deepEqual(problems, []);
    } finally {
      await opened?.context.close();
      await harness.stop();
    }
  });

test('with the kiosk signed out the gallery says so and the login panel stays hidden', async () => {
  const harness = await startHarness(['--signed-out']);
  const { page, context, problems } = await openOperatorPage(harness.port);
  try {
    await logIn(page, PASSWORD);
    await page.locator('#workspace').waitFor({ state: 'visible', timeout: WAIT_MS });
    await page.waitForFunction(() => document.getElementById('gallery-status').textContent !== '', null,
      { timeout: WAIT_MS });
    assert.equal(await page.textContent('#gallery-status'), 'Pictova login required (ERR-PRINT-001)');
    // A few polls later the operator is still in.
    await page.waitForTimeout(2500);
    assert.equal(await page.isVisible('#login-panel'), false);
    assert.equal(await page.textContent('#connection'), 'Connected');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await harness.stop();
  }
});
