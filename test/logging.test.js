'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..');

// Runs a script in a fresh Node process (the log set-up is once per process) and returns its
// standard output split into lines. With `readAfterMs` the output pipe is left unread that long
// (Node reads only a little ahead), as a slow reader would.
function runChild(body, { timeout = 20_000, readAfterMs = 0, withStderr = false } = {}) {
  const script = `const q = require(${JSON.stringify(root)});\n${body}`;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    const read = () => child.stdout.on('data', (d) => { stdout += d; });
    if (readAfterMs > 0) setTimeout(read, readAfterMs);
    else read();
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`timed out\n${stderr}`)); }, timeout);
    child.on('close', (code) => {
      clearTimeout(timer);
      if (code !== 0) return reject(new Error(`exit ${code}\n${stderr}`));
      const lines = stdout.split('\n').filter((l) => l.length > 0);
      resolve(withStderr ? { lines, stderr } : lines);
    });
  });
}

function parseLines(lines) {
  return lines.map((line) => {
    const parsed = JSON.parse(line);
    assert.deepEqual(Object.keys(parsed), ['timestamp', 'level', 'fields', 'target'], line);
    assert.match(parsed.timestamp, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z$/);
    assert.ok(['TRACE', 'DEBUG', 'INFO', 'WARN', 'ERROR'].includes(parsed.level));
    assert.equal(Object.keys(parsed.fields)[0], 'message');
    assert.doesNotMatch(line, /\u001b\[/, 'no colour codes');
    return parsed;
  });
}

const SETUP = 'Tracing initialized successfully with level: Level(Trace)';

test('the first logLevel fixes the filter; only trace writes the set-up line', async () => {
  const cases = [
    [['trace'], true],
    [['TRACE', 'error'], true],
    [['error', 'trace'], false],
    [['5'], true],
    [['debug'], false],
    [[undefined], false],
  ];
  for (const [levels, expectSetup] of cases) {
    const body = levels.map((l) =>
      `new q.KafkaClientConfig({ brokers: 'b', clientId: 'c'${l === undefined ? '' : `, logLevel: ${JSON.stringify(l)}`} });`).join('\n');
    const lines = parseLines(await runChild(body));
    const setup = lines.filter((l) => l.fields.message.startsWith('Tracing initialized'));
    if (expectSetup) {
      assert.equal(setup.length, 1, String(levels));
      assert.deepEqual(setup[0].fields, { message: SETUP });
      assert.equal(setup[0].level, 'TRACE');
      assert.equal(setup[0].target, 'qavrel::kafka::kafka_client_config');
    } else {
      assert.equal(setup.length, 0, String(levels));
    }
  }
});

test('a failing constructor does not set the log up', async () => {
  const lines = await runChild(`
    try { new q.KafkaClientConfig({ brokers: 'b', logLevel: 'info' }); } catch {}
    new q.KafkaClientConfig({ brokers: 'b', clientId: 'c', logLevel: 'trace' });
  `);
  assert.equal(parseLines(lines).filter((l) => l.fields.message === SETUP).length, 1);
});

test('the auto-flush line is an INFO line of the producer, written under info only', async () => {
  const body = (level) => `
    const config = new q.KafkaClientConfig({ brokers: '127.0.0.1:9', clientId: 'c', logLevel: '${level}',
      configuration: { 'reconnect.backoff.ms': 60000, 'reconnect.backoff.max.ms': 60000 } });
    config.createProducer({ autoFlush: false });
  `;
  const info = parseLines(await runChild(body('info')));
  const line = info.find((l) => l.fields.message.startsWith('Auto flush'));
  assert.ok(line, 'INFO line written');
  assert.deepEqual(line, {
    timestamp: line.timestamp,
    level: 'INFO',
    fields: { message: 'Auto flush is disabled. You must call flush() manually.' },
    target: 'qavrel::kafka::producer::kafka_producer',
  });
  const warn = parseLines(await runChild(body('warn')));
  assert.equal(warn.filter((l) => l.fields.message.startsWith('Auto flush')).length, 0);
});

test('the loaded librdkafka is 2.10 or newer, with TLS, SASL, compression, CRC32C, HDR histograms, plugins and C11 threads', async () => {
  const body = `
    const config = new q.KafkaClientConfig({ brokers: '127.0.0.1:9', clientId: 'c', logLevel: 'debug' });
    config.createProducer({ configuration: { debug: 'generic' } });
    setTimeout(() => {}, 300);
  `;
  const start = parseLines(await runChild(body))
    .map((l) => l.fields.message)
    .find((m) => /^librdkafka: INIT .* initialized \(builtin\.features /.test(m));
  assert.ok(start, 'librdkafka writes its start line at debug level');
  const [, major, minor] = start.match(/librdkafka v(\d+)\.(\d+)\.\d+/).map(Number);
  assert.ok(major > 2 || (major === 2 && minor >= 10), start);
  const [, builtin, builtWith] = start.match(/builtin\.features ([^ ]+), ([^,]+),/);
  const features = builtin.split(',');
  for (const feature of ['ssl', 'sasl_plain', 'sasl_scram', 'sasl_oauthbearer', 'gzip', 'snappy', 'lz4', 'plugins']) {
    assert.ok(features.includes(feature), `builtin.features lacks ${feature}: ${builtin}`);
  }
  const parts = builtWith.split(' ');
  for (const part of ['CRC32C_HW', 'HDRHISTOGRAM', 'C11THREADS']) {
    assert.ok(parts.some((p) => p.startsWith(part.replace('_HW', ''))), `built without ${part}: ${builtWith}`);
  }
});

test('librdkafka debug lines and statistics come through the filter, one whole line each', async () => {
  const body = `
    const config = new q.KafkaClientConfig({ brokers: '127.0.0.1:9', clientId: 'c', logLevel: 'debug' });
    const producers = [1, 2, 3].map(() => config.createProducer({
      configuration: { debug: 'all', 'statistics.interval.ms': 100 },
    }));
    setTimeout(() => {}, 700);
  `;
  const lines = parseLines(await runChild(body));
  const lib = lines.filter((l) => l.target === 'librdkafka');
  assert.ok(lib.length > 20, 'many librdkafka lines');
  for (const l of lib) {
    assert.match(l.fields.message, /^librdkafka: \S+ /);
    assert.equal(l.fields['log.target'], 'librdkafka');
    assert.equal(typeof l.fields['log.module_path'], 'string');
    assert.equal(typeof l.fields['log.file'], 'string');
    assert.equal(typeof l.fields['log.line'], 'number');
  }
  assert.ok(lib.some((l) => l.level === 'DEBUG'));
  const stats = lines.filter((l) => l.fields.message.startsWith('Stats: Statistics {'));
  assert.ok(stats.length >= 3, `statistics lines: ${stats.length}`);
  assert.ok(stats.every((l) => l.level === 'DEBUG' && l.target === 'qavrel::kafka::producer::kafka_producer'));
});

test('under the error filter no debug or info line is written', async () => {
  const body = `
    const config = new q.KafkaClientConfig({ brokers: '127.0.0.1:9', clientId: 'c', logLevel: 'Info!' });
    config.createProducer({ autoFlush: false, configuration: { debug: 'all', 'statistics.interval.ms': 100 } });
    setTimeout(() => {}, 400);
  `;
  const lines = parseLines(await runChild(body));
  assert.ok(lines.every((l) => l.level === 'ERROR'), JSON.stringify(lines.filter((l) => l.level !== 'ERROR')[0]));
});

test('a piped standard output read late loses no line and tears none', async () => {
  // Touching process.stdout makes Node put the pipe into non-blocking mode. Thirty bootstrap
  // addresses make each statistics line longer than a pipe's atomic write size (4096 bytes).
  const body = `
    process.stdout.write('');
    const brokers = Array.from({ length: 30 }, (_, i) => '127.0.0.1:' + (i + 1)).join(',');
    const config = new q.KafkaClientConfig({ brokers, clientId: 'c', logLevel: 'debug',
      configuration: { 'reconnect.backoff.ms': 60000, 'reconnect.backoff.max.ms': 60000 } });
    const producers = [];
    for (let i = 0; i < 20; i++) {
      producers.push(config.createProducer({ autoFlush: false,
        configuration: { debug: 'all', 'statistics.interval.ms': 200 } }));
    }
    setTimeout(() => {}, 2500);
  `;
  const { lines, stderr } = await runChild(body, { readAfterMs: 2000, withStderr: true });
  assert.equal(stderr, '', 'nothing dropped');
  const parsed = parseLines(lines);
  assert.equal(parsed.filter((l) => l.fields.message.startsWith('Auto flush')).length, 20);
  assert.ok(lines.some((l) => l.length > 4096), 'lines longer than the pipe writes atomically');
  assert.ok(Buffer.byteLength(lines.join('\n')) > 256 * 1024, 'more than the pipe and the reader hold');
});
