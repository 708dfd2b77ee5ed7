'use strict';

// What callers and their environment may do to a producer's input and to the process's globals
// without changing what is sent, what is reported, or taking the process down.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { Kafka, logLevel } = require('kafkajs');

const { KafkaClientConfig } = require('..');
const { brokers, brokerSkipReason, uniqueTopic } = require('./helpers/broker');

const ROOT = JSON.stringify(path.join(__dirname, '..'));
const skip = brokerSkipReason();

// Runs a script in a fresh Node process; resolves with its exit code (or signal) and stderr.
function runChild(script, args = [], timeoutMs = 60_000) {
  const child = spawn(process.execPath, [...args, '-e', script], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`child did not exit; stderr: ${stderr}`)); }, timeoutMs);
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code: signal ?? code, stderr }); });
  });
}

describe('bytes handed to send belong to the call', () => {
  test('a worker thread terminated right after send leaves the process alive', async () => {
    const script = `
      const { Worker } = require('node:worker_threads');
      const worker = \`
        const { parentPort } = require('node:worker_threads');
        const q = require(${ROOT});
        const p = new q.KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'ending' })
          .createProducer({ autoFlush: false, configuration: { 'queue.buffering.max.kbytes': 2097151 } });
        const messages = Array.from({ length: 200 }, (_, i) => ({
          payload: Buffer.alloc(1 << 20, i), key: Buffer.alloc(64, i), headers: { h: Buffer.alloc(256, i) } }));
        p.send({ topic: 't', messages }).catch(() => {});
        parentPort.postMessage('sent');
      \`;
      (async () => {
        for (let round = 0; round < 4; round++) {
          await new Promise((resolve, reject) => {
            const w = new Worker(worker, { eval: true });
            w.on('message', () => w.terminate());
            w.on('error', reject);
            w.on('exit', resolve);
          });
        }
        await new Promise((r) => setTimeout(r, 500));
        console.error('survived');
      })();
    `;
    const { code, stderr } = await runChild(script);
    assert.equal(code, 0, stderr);
    assert.match(stderr, /survived/);
  });

  test('a transferred or shrunk ArrayBuffer after send crashes nothing', async () => {
    const script = `
      const q = require(${ROOT});
      const p = new q.KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'moved' })
        .createProducer({ autoFlush: false, configuration: { 'queue.buffering.max.kbytes': 2097151 } });
      (async () => {
        for (let round = 0; round < 10; round++) {
          // The moved Buffers come last, so that they are read after the call has returned.
          const kept = Array.from({ length: 400 }, () => Buffer.alloc(1 << 14, 1));
          const moved = Array.from({ length: 50 }, () => Buffer.from(new ArrayBuffer(1 << 16)));
          const rab = new ArrayBuffer(1 << 19, { maxByteLength: 1 << 19 });
          const payloads = [...kept, ...moved, new Uint8Array(rab)];
          const sent = p.send({ topic: 't', messages: payloads.map((payload) => ({ payload, key: payload.subarray(0, 16) })) });
          rab.resize(0);
          for (const b of moved) structuredClone(b.buffer, { transfer: [b.buffer] });
          global.gc();
          await sent;
        }
        console.error('survived');
      })();
    `;
    const { code, stderr } = await runChild(script, ['--expose-gc']);
    assert.equal(code, 0, stderr);
    assert.match(stderr, /survived/);
  });
});

describe('native failures inside a call', () => {
  // AddressSanitizer ends the process on a failed allocation instead of throwing.
  const sanitized = /libasan/.test(process.env.LD_PRELOAD ?? '') || process.env.ASAN_OPTIONS !== undefined;
  test('a send that runs out of memory throws and still lets its producer be collected', {
    skip: sanitized && 'allocation failures abort under AddressSanitizer',
  }, async () => {
    // The child measures its own address space, then runs again under a limit that leaves room
    // for everything but the copy of a 512 MiB payload.
    const script = `
      const { KafkaClientConfig } = require(${ROOT});
      const fs = require('node:fs');
      const collected = [];
      const registry = new FinalizationRegistry((name) => collected.push(name));
      const big = Buffer.alloc(1 << 29, 1);
      (function attempt() {
        const p = new KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'oom' }).createProducer({ autoFlush: false });
        registry.register(p, 'producer');
        if (process.argv[1] === 'measure') {
          console.error(/VmSize:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
          process.exit(0);
        }
        try {
          p.send({ topic: 't', messages: [{ payload: big }] });
          console.error('sent');
        } catch (err) {
          console.error('threw ' + err.code + ' ' + err.message);
        }
      })();
      (async () => {
        for (let i = 0; i < 20 && !collected.length; i++) { global.gc(); await new Promise((r) => setTimeout(r, 50)); }
        console.error(JSON.stringify(collected));
      })();
    `;
    const run = (args, limitKb) => new Promise((resolve) => {
      const node = [process.execPath, '--expose-gc', '-e', script, ...args].map((a) => `'${a.replace(/'/g, "'\\''")}'`).join(' ');
      const child = spawn('bash', ['-c', `${limitKb ? `ulimit -v ${limitKb}; ` : ''}exec ${node}`], { stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (d) => { stderr += d; });
      child.on('exit', (code) => resolve({ code, lines: stderr.split('\n').filter((l) => l && !l.startsWith('{"timestamp"')) }));
    });
    const measured = await run(['measure']);
    assert.equal(measured.code, 0, measured.lines.join('\n'));
    const { code, lines } = await run([], Number(measured.lines[0]) + 300_000);
    assert.equal(code, 0, lines.join('\n'));
    assert.deepEqual(lines, ['threw GenericFailure std::bad_alloc', '["producer"]']);
  });
});

describe('what reaches the broker', { skip }, () => {
  let kafka;
  let admin;

  before(async () => {
    kafka = new Kafka({ brokers: brokers.split(','), clientId: 'safety-peer', logLevel: logLevel.NOTHING });
    admin = kafka.admin();
    await admin.connect();
  });
  after(async () => {
    await admin?.disconnect();
  });

  async function freshTopic(partitions = 1) {
    const topic = uniqueTopic('safety');
    await admin.createTopics({ topics: [{ topic, numPartitions: partitions, replicationFactor: 1 }], waitForLeaders: true });
    return topic;
  }

  async function readBack(topic, count) {
    const consumer = kafka.consumer({ groupId: uniqueTopic('reader') });
    await consumer.connect();
    await consumer.subscribe({ topic, fromBeginning: true });
    const got = [];
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`read ${got.length} of ${count}`)), 30_000);
      consumer.run({
        eachMessage: async ({ message }) => {
          got.push(message);
          if (got.length >= count) { clearTimeout(timer); resolve(); }
        },
      });
    });
    await consumer.disconnect();
    return got;
  }

  test('replaced globals change nothing that is sent or reported', async () => {
    const topic = await freshTopic(3);
    // Each patch is applied right before a send (the first one before the producer's first send)
    // and undone after it settles.
    const script = `
      const q = require(${ROOT});
      const TypedArray = Object.getPrototypeOf(Int8Array);
      const length = Object.getOwnPropertyDescriptor(TypedArray.prototype, 'length');
      const saved = { Int32Array, Uint32Array, Float64Array, Array, isView: ArrayBuffer.isView, push: Array.prototype.push };
      const patches = {
        'Int32Array gives an Int8Array': () => { globalThis.Int32Array = function (n) { return new Int8Array(n); }; },
        'Int32Array gives an empty array': () => { globalThis.Int32Array = function () { return new saved.Int32Array(0); }; },
        'typed array constructors throw': () => { globalThis.Uint32Array = globalThis.Float64Array = function () { throw new Error('no'); }; },
        'ArrayBuffer.isView says no': () => { ArrayBuffer.isView = () => false; },
        'ArrayBuffer.isView says yes': () => { ArrayBuffer.isView = () => true; },
        'push duplicates': () => { Array.prototype.push = function (...a) { return saved.push.call(this, ...a, ...a); }; },
        'push swaps': () => { Array.prototype.push = function (v) { return saved.push.call(this, Buffer.isBuffer(v) ? Buffer.from('EVIL') : v); }; },
        'Array gives []': () => { globalThis.Array = function () { return []; }; },
        'typed arrays claim no length': () => { Object.defineProperty(TypedArray.prototype, 'length', { configurable: true, get: () => 0 }); },
      };
      const restore = () => {
        Object.assign(globalThis, { Int32Array: saved.Int32Array, Uint32Array: saved.Uint32Array, Float64Array: saved.Float64Array, Array: saved.Array });
        ArrayBuffer.isView = saved.isView;
        saved.Array.prototype.push = saved.push;
        Object.defineProperty(TypedArray.prototype, 'length', length);
      };
      const producer = new q.KafkaClientConfig({ brokers: ${JSON.stringify(brokers)}, clientId: 'globals' })
        .createProducer({ configuration: { 'linger.ms': 5 } });
      (async () => {
        const report = {};
        for (const [name, patch] of Object.entries(patches)) {
          const messages = [];
          for (let i = 0; i < 1000; i++) {
            messages[i] = { payload: Buffer.from(name + '|' + i), key: Buffer.from('k' + i), headers: { h: Buffer.from('h' + i) } };
          }
          patch();
          let outcomes;
          try {
            outcomes = await producer.send({ topic: ${JSON.stringify(topic)}, messages });
          } catch (err) {
            outcomes = { error: String(err) };
          }
          restore();
          report[name] = outcomes;
        }
        process.stderr.write(JSON.stringify(report));
      })();
    `;
    const { code, stderr } = await runChild(script);
    assert.equal(code, 0, stderr);
    const report = JSON.parse(stderr);
    const names = Object.keys(report);
    for (const name of names) {
      const outcomes = report[name];
      assert.ok(Array.isArray(outcomes), `${name}: ${JSON.stringify(outcomes)}`);
      assert.equal(outcomes.length, 1000, name);
      for (const o of outcomes) {
        assert.deepEqual(Object.keys(o), ['topic', 'partition', 'offset'], name);
        assert.equal(o.topic, topic);
        assert.ok(o.partition >= 0 && o.partition < 3 && o.offset >= 0, name);
      }
    }
    const got = await readBack(topic, names.length * 1000);
    const seen = new Set();
    for (const m of got) {
      const [name, i] = m.value.toString().split('|');
      assert.ok(names.includes(name), m.value.toString());
      assert.equal(m.key.toString(), `k${i}`);
      assert.equal(m.headers.h.toString(), `h${i}`);
      seen.add(m.value.toString());
    }
    assert.equal(seen.size, names.length * 1000);
  });

  test('Buffers refilled right after send reach the broker as they were passed', async () => {
    const topic = await freshTopic();
    for (const autoFlush of [true, false]) {
      const producer = new KafkaClientConfig({ brokers, clientId: 'refill' })
        .createProducer({ autoFlush, configuration: { 'linger.ms': 20 } });
      const count = 500;
      const messages = Array.from({ length: count }, (_, i) => ({
        payload: Buffer.from(`payload-${autoFlush}-${i}`.padEnd(2000, '.')),
        key: Buffer.from(`key-${i}`),
        headers: { h: Buffer.from(`header-${i}`) },
      }));
      const sent = producer.send({ topic, messages });
      for (const m of messages) { m.payload.fill('Z'); m.key.fill('Z'); m.headers.h.fill('Z'); }
      await sent;
      if (!autoFlush) assert.equal((await producer.flush()).length, count);
    }
    const got = await readBack(topic, 1000);
    for (const m of got) {
      const text = m.value.toString();
      const i = /^payload-(?:true|false)-(\d+)\.+$/.exec(text)?.[1];
      assert.ok(i !== undefined, `payload arrived intact: ${text.slice(0, 40)}`);
      assert.equal(m.key.toString(), `key-${i}`);
      assert.equal(m.headers.h.toString(), `header-${i}`);
    }
  });
});
