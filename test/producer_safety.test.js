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
