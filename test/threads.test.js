'use strict';

// How many threads the add-on costs a process, counted in /proc/self/task of a child process
// of its own: loading starts none, and a producer or a consumer in use adds a handful (librdkafka's
// own threads, the producer's polling thread, a few runtime threads), not one per core.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');

const { brokers, brokerSkipReason, createTopic, uniqueTopic } = require('./helpers/broker');

const root = JSON.stringify(path.join(__dirname, '..'));
// librdkafka starts a main thread, an internal broker thread and one per broker it knows; the
// add-on a polling thread per producer and a few runtime threads shared by every client.
const HANDFUL = 12;

function runChild(script) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', script], { timeout: 60_000 }, (err, stdout, stderr) => {
      if (err) return reject(new Error(`${err.message}\n${stderr}`));
      // The add-on's own log lines may come before or after the counts (at exit, too).
      const line = stdout.split('\n').find((l) => l.startsWith('{"before":'));
      if (!line) return reject(new Error(`no counts in the output\n${stdout}\n${stderr}`));
      resolve(JSON.parse(line));
    });
  });
}

const counting = `
  const fs = require('node:fs');
  const threads = () => fs.readdirSync('/proc/self/task').length;
  const names = () => fs.readdirSync('/proc/self/task')
    .map((t) => { try { return fs.readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim(); } catch { return '?'; } });
  const settle = () => new Promise((r) => setTimeout(r, 200));
`;

describe('threads', () => {
  test('loading the module and making a client configuration start no thread', async () => {
    const counts = await runChild(`${counting}
      (async () => {
        await settle();
        const before = threads();
        const q = require(${root});
        const loaded = threads();
        new q.KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'threads', logLevel: 'error' });
        await settle();
        console.log(JSON.stringify({ before, loaded, configured: threads(), names: names() }));
      })();
    `);
    assert.equal(counts.loaded, counts.before, `loading started threads: ${counts.names}`);
    assert.equal(counts.configured, counts.before, `a client configuration started threads: ${counts.names}`);
  });

  test('a producer in use adds a handful of threads, however many sends are in flight', { skip: brokerSkipReason() }, async () => {
    const topic = uniqueTopic('threads');
    await createTopic(topic, 3);
    const counts = await runChild(`${counting}
      (async () => {
        await settle();
        const before = threads();
        const q = require(${root});
        const config = new q.KafkaClientConfig({ brokers: ${JSON.stringify(brokers)}, clientId: 'threads', logLevel: 'error' });
        const producer = config.createProducer({});
        const messages = Array.from({ length: 2000 }, () => ({ payload: Buffer.alloc(100) }));
        await producer.send({ topic: ${JSON.stringify(topic)}, messages: messages.slice(0, 1) });
        let peak = threads();
        for (let round = 0; round < 3; round++) {
          await Promise.all(Array.from({ length: 16 }, () => producer.send({ topic: ${JSON.stringify(topic)}, messages })));
          peak = Math.max(peak, threads());
        }
        await settle();
        console.log(JSON.stringify({ before, peak, after: threads(), names: names() }));
        process.exit(0);
      })();
    `);
    assert.ok(counts.peak - counts.before <= HANDFUL, `a producer added ${counts.peak - counts.before} threads: ${counts.names}`);
    assert.ok(counts.peak > counts.before, 'a producer runs threads of its own');
  });

  test('a consumer adds a handful of threads', async () => {
    const counts = await runChild(`${counting}
      (async () => {
        await settle();
        const before = threads();
        const q = require(${root});
        const config = new q.KafkaClientConfig({ brokers: '127.0.0.1:1', clientId: 'threads', logLevel: 'error' });
        const consumer = config.createConsumer({ groupId: 'threads' });
        await settle();
        console.log(JSON.stringify({ before, made: threads(), names: names() }));
        process.exit(0);
      })();
    `);
    assert.ok(counts.made - counts.before <= HANDFUL, `a consumer added ${counts.made - counts.before} threads: ${counts.names}`);
  });
});
