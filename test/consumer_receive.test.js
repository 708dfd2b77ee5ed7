'use strict';

// Receiving and committing against the broker, through subscribe.

const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const { Kafka, logLevel, AssignerProtocol } = require('kafkajs');

const { KafkaClientConfig } = require('..');
const { brokers, brokerSkipReason, uniqueTopic, createTopic, kcat } = require('./helpers/broker');
const { runChild } = require('./helpers/child');

const skip = brokerSkipReason();

function client(clientId = 'receive-test') {
  return new KafkaClientConfig({ brokers, clientId });
}

function consumerOf(groupId, configuration = {}, extra = {}) {
  return client().createConsumer({
    groupId,
    configuration: { 'auto.offset.reset': 'earliest', 'session.timeout.ms': 6000, 'heartbeat.interval.ms': 500, ...configuration },
    ...extra,
  });
}

async function produce(topic, messages, partition) {
  const producer = client('receive-test-producer').createProducer({ configuration: { 'linger.ms': 0 } });
  return producer.send({ topic, messages, ...(partition === undefined ? {} : {}) });
}

// Receives with recvBatch until `count` messages are in or `ms` have passed.
async function receiveCount(consumer, count, ms = 30_000) {
  const got = [];
  const end = Date.now() + ms;
  while (got.length < count && Date.now() < end) {
    got.push(...(await consumer.recvBatch(count - got.length, 500)));
  }
  return got;
}

// The same with recv, one message at a time.
async function receiveEach(consumer, count) {
  const got = [];
  while (got.length < count) got.push(await consumer.recv());
  return got;
}

const id = (m) => `${m.partition}:${m.offset}`;

describe('receiving from the broker', { skip }, () => {
  let admin;
  before(async () => {
    admin = new Kafka({ brokers: brokers.split(','), clientId: 'receive-test-peer', logLevel: logLevel.NOTHING }).admin();
    await admin.connect();
  });
  after(() => admin?.disconnect());

  for (const [method, receive] of [['recvBatch', receiveCount], ['recv', receiveEach]]) test(`${method}: messages from our producer, kcat and kafkajs arrive byte for byte`, async () => {
    const topic = uniqueTopic('receive-bytes');
    await createTopic(topic, 1);
    const binary = Buffer.from([0, 1, 2, 254, 255, 10, 13]);
    await produce(topic, [
      { payload: binary, key: Buffer.from('k1'), headers: { a: Buffer.from('x'), empty: Buffer.alloc(0) } },
      { payload: Buffer.alloc(0) },
      { payload: Buffer.from('empty key'), key: Buffer.alloc(0) },
    ]);
    // kcat: a repeated header name (the last wins) and a header without a value (left out).
    await kcat(['-P', '-b', brokers, '-t', topic, '-p', '0', '-H', 'h=1', '-H', 'solo', '-H', 'h=2', '-H', 'k=v'],
      { input: 'from kcat' });
    const peer = new Kafka({ brokers: brokers.split(','), clientId: 'receive-test-kafkajs', logLevel: logLevel.NOTHING }).producer();
    await peer.connect();
    await peer.send({ topic, messages: [
      { key: null, value: Buffer.from('kafkajs null key'), headers: { r: ['one', 'two'] } },
      { key: Buffer.alloc(0), value: null },
    ] });
    await peer.disconnect();

    const consumer = consumerOf(uniqueTopic('receive-bytes-group'));
    await consumer.subscribe(topic);
    const got = await receive(consumer, 6);
    assert.equal(got.length, 6);
    const plain = got.map((m) => ({ ...m, headers: { ...m.headers } }));
    for (const m of got) {
      assert.deepEqual(Object.keys(m), ['payload', ...('key' in m ? ['key'] : []), 'headers', 'topic', 'partition', 'offset']);
      assert.equal(m.topic, topic);
      assert.equal(m.partition, 0);
      assert.ok(Buffer.isBuffer(m.payload));
    }
    assert.deepEqual(got.map((m) => m.offset), [0, 1, 2, 3, 4, 5]);
    assert.deepEqual(plain[0].payload, binary);
    assert.deepEqual(plain[0].key, Buffer.from('k1'));
    assert.deepEqual(plain[0].headers, { a: Buffer.from('x'), empty: Buffer.alloc(0) });
    assert.deepEqual(plain[1].payload, Buffer.alloc(0));
    assert.deepEqual(plain[1].headers, {});
    assert.deepEqual(plain[2].key, Buffer.alloc(0));
    assert.deepEqual(plain[3].payload, Buffer.from('from kcat'));
    assert.ok(!('key' in plain[3]), 'no key property for an absent key');
    assert.deepEqual(plain[3].headers, { h: Buffer.from('2'), k: Buffer.from('v') });
    assert.deepEqual(plain[4].headers, { r: Buffer.from('two') });
    assert.ok(!('key' in plain[4]));
    assert.deepEqual(plain[5].key, Buffer.alloc(0));
    assert.deepEqual(plain[5].payload, Buffer.alloc(0));
  });

  // Messages without headers are told apart from their record's bytes; whatever the payload's
  // length, last byte or compression, one with headers must never pass for one without.
  test('headers arrive whole beside messages without them, in every compression and at every length prefix', async () => {
    const topic = uniqueTopic('receive-header-records');
    await createTopic(topic, 1);
    const codecs = ['none', 'gzip', 'snappy', 'lz4'];
    // Lengths whose zigzag prefix takes 1, 2 and 3 bytes, payloads ending in 0 and in 2 (the
    // first byte of a header count of 0 and of 1).
    const lengths = [1, 63, 64, 8191, 8192, 70_000];
    const sent = [];
    for (const codec of codecs) {
      const batch = [];
      lengths.forEach((n, i) => {
        const payload = Buffer.alloc(n, i % 2 ? 0 : 2);
        batch.push({ payload });
        batch.push({ payload, headers: { a: Buffer.from(codec) } });
        batch.push({ payload, key: Buffer.from([0]), headers: {} });
        batch.push({ payload, headers: { z: Buffer.alloc(0), [`n${n}`]: Buffer.from([0, 2]) } });
      });
      batch.push({ payload: Buffer.alloc(0), headers: { empty: Buffer.from('payload') } });
      const producer = client('receive-test-codecs').createProducer({ configuration: { 'linger.ms': 0, 'compression.type': codec } });
      await producer.send({ topic, messages: batch });
      sent.push(...batch);
    }
    const expected = sent.map((m) => ({ ...m.headers }));
    for (const [method, receive] of [['recvBatch', receiveCount], ['recv', receiveEach]]) {
      const consumer = consumerOf(uniqueTopic('receive-header-records-group'));
      await consumer.subscribe(topic);
      const got = await receive(consumer, sent.length);
      assert.equal(got.length, sent.length, method);
      got.forEach((m, i) => {
        assert.equal(m.offset, i, `${method} offset`);
        assert.deepEqual(m.payload, sent[i].payload, `${method} payload ${i}`);
        assert.deepEqual({ ...m.headers }, expected[i], `${method} headers ${i}`);
      });
      await consumer.disconnect();
    }
  });

  for (const [method, receive] of [['recvBatch', receiveCount], ['recv', receiveEach]]) test(`${method}: messages whose bytes share blocks: every Buffer is its own message's bytes, writing one changes no other`, async () => {
    const topic = uniqueTopic('receive-blocks');
    await createTopic(topic, 1);
    // Small and large payloads, keys and header values: together far more than one block.
    const sizes = [1, 70_000, 3, 0, 20_000, 300_000, 5, 16_384, 16_385];
    const fill = (n, seed) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 31 + seed) & 0xff));
    const sent = sizes.map((n, i) => ({
      payload: fill(n, i),
      key: fill(i % 3 === 0 ? 0 : n >> 3, i + 100),
      headers: { h: fill(n >> 2, i + 200), [`x${i}`]: fill(i, i + 50) },
    }));
    await produce(topic, sent);
    const consumer = consumerOf(uniqueTopic('receive-blocks-group'));
    await consumer.subscribe(topic);
    const got = await receive(consumer, sent.length);
    assert.equal(got.length, sent.length);
    const check = () => got.forEach((m, i) => {
      assert.ok(Buffer.isBuffer(m.payload) && Buffer.isBuffer(m.key) && Buffer.isBuffer(m.headers.h), `message ${i}`);
      assert.deepEqual(m.payload, sent[i].payload, `payload ${i}`);
      assert.deepEqual(m.key, sent[i].key, `key ${i}`);
      assert.deepEqual({ ...m.headers }, sent[i].headers, `headers ${i}`);
    });
    check();
    // Overwrite every byte of one message; the others must stay as they were.
    const victim = got[5];
    for (const b of [victim.payload, victim.key, victim.headers.h, victim.headers.x5]) b.fill(0xee);
    sent[5] = { payload: Buffer.alloc(sizes[5], 0xee), key: Buffer.alloc(sizes[5] >> 3, 0xee),
      headers: { h: Buffer.alloc(sizes[5] >> 2, 0xee), x5: Buffer.alloc(5, 0xee) } };
    check();
  });

  test('globals that user code replaces after the first batch change nothing of the next', async () => {
    const topic = uniqueTopic('receive-globals');
    await createTopic(topic, 1);
    await produce(topic, [{ payload: Buffer.from('one'), key: Buffer.from('k') }]);
    const consumer = consumerOf(uniqueTopic('receive-globals-group'));
    await consumer.subscribe(topic);
    assert.equal((await receiveCount(consumer, 1)).length, 1);
    await produce(topic, [{ payload: Buffer.from('two'), headers: { h: Buffer.from('v') } }, { payload: Buffer.from('three') }]);
    const saved = { Array: globalThis.Array, Buffer: globalThis.Buffer, from: Buffer.from, Object: globalThis.Object };
    const RealBuffer = Buffer;
    let got;
    try {
      globalThis.Array = function FakeArray() { return []; };
      globalThis.Object = function FakeObject() { return {}; };
      RealBuffer.from = () => RealBuffer.alloc(1, 0x21);
      globalThis.Buffer = { from: () => 'not a buffer' };
      got = await receiveCount(consumer, 2);
    } finally {
      globalThis.Array = saved.Array;
      globalThis.Object = saved.Object;
      globalThis.Buffer = saved.Buffer;
      RealBuffer.from = saved.from;
    }
    assert.deepEqual(got.map((m) => m.payload.toString()), ['two', 'three']);
    assert.deepEqual(got.map((m) => m.offset), [1, 2]);
    assert.deepEqual({ ...got[0].headers }, { h: Buffer.from('v') });
    assert.ok(got.every((m) => Buffer.isBuffer(m.payload) && m.topic === topic && m.partition === 0));
  });

  test('a header name that is not UTF-8 is delivered decoded with U+FFFD and logged at WARN, by recv and recvBatch', async () => {
    const topic = uniqueTopic('receive-utf8');
    await createTopic(topic, 1);
    // kcat writes 10 messages; bash puts the raw bytes ff 66 6f 6f into the fifth one's header name.
    for (let i = 0; i < 10; i++) {
      const header = i === 4 ? "$'\\xfffoo=v'" : 'ok=v';
      await new Promise((resolve, reject) => execFile('bash', ['-c',
        `printf m${i} | kcat -P -b '${brokers}' -t '${topic}' -p 0 -H ${header}`], (err) => (err ? reject(err) : resolve())));
    }
    for (const method of ['recv', 'recvBatch']) {
      const child = await runChild(`
        (async () => {
          const c = new q.KafkaClientConfig({ brokers: '${brokers}', clientId: 'utf8', logLevel: 'warn' })
            .createConsumer({ groupId: '${uniqueTopic('receive-utf8-group')}', configuration: { 'auto.offset.reset': 'earliest' } });
          await c.subscribe('${topic}');
          const got = [];
          while (got.length < 10) {
            ${method === 'recv' ? 'got.push(await c.recv());' : 'got.push(...(await c.recvBatch(10 - got.length, 500)));'}
          }
          process.stderr.write(JSON.stringify(got.map((m) => [m.payload.toString(), m.offset, Object.keys(m.headers)])));
          process.exit(0);
        })();
      `, { timeout: 60_000 });
      assert.equal(child.code, 0, child.stderr);
      const got = JSON.parse(child.stderr);
      assert.deepEqual(got.map(([payload, offset]) => [payload, offset]), Array.from({ length: 10 }, (_, i) => [`m${i}`, i]), method);
      assert.deepEqual(got[4][2], ['\ufffdfoo'], method);
      assert.ok(got.every(([, , names], i) => i === 4 || (names.length === 1 && names[0] === 'ok')), method);
      const warnings = child.lines.filter((l) => typeof l === 'object' && /not valid UTF-8/.test(JSON.stringify(l)));
      assert.equal(warnings.length, 1, child.stdout);
      const text = JSON.stringify(warnings[0]);
      assert.match(text, /warn/i);
      for (const part of [topic, 'partition 0', 'offset 4']) assert.ok(text.includes(part), `${part} in ${text}`);
    }
  });

  test('recvBatch: at most size, at once when enough are there, at the deadline otherwise; a trickle does not extend it', async () => {
    const topic = uniqueTopic('receive-batch');
    await createTopic(topic, 1);
    await produce(topic, Array.from({ length: 13 }, (_, i) => ({ payload: Buffer.from(`m${i}`) })));
    const consumer = consumerOf(uniqueTopic('receive-batch-group'));
    await consumer.subscribe(topic);
    // The first batch waits for the assignment, the rest come from the fetched queue.
    const ten = await receiveCount(consumer, 10);
    assert.deepEqual(ten.map((m) => m.offset), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    let t = Date.now();
    const three = await consumer.recvBatch(10, 1000);
    const threeMs = Date.now() - t;
    assert.deepEqual(three.map((m) => m.offset), [10, 11, 12]);
    assert.ok(threeMs >= 950, `ended before its deadline: ${threeMs} ms`);

    let sent = 0;
    const trickle = setInterval(() => { produce(topic, [{ payload: Buffer.from(`t${sent++}`) }]); }, 100);
    try {
      t = Date.now();
      const trickled = await consumer.recvBatch(1000, 1500);
      const ms = Date.now() - t;
      assert.ok(ms >= 1450 && ms < 8000, `the deadline counts from the start: ${ms} ms`);
      assert.ok(trickled.length < 1000);
    } finally {
      clearInterval(trickle);
    }
    await produce(topic, [{ payload: Buffer.from('last') }]);
    t = Date.now();
    const atOnce = await consumer.recvBatch(1, 20_000);
    assert.equal(atOnce.length, 1);
    assert.ok(Date.now() - t < 15_000, 'a full batch does not wait for the deadline');
  });

  test('many pending recv and recvBatch calls on one consumer: nothing lost, nothing twice', async () => {
    const topic = uniqueTopic('receive-many');
    await createTopic(topic, 3);
    const consumer = consumerOf(uniqueTopic('receive-many-group'));
    await consumer.subscribe(topic);
    const total = 600;
    const got = [];
    let done = false;
    const receivers = Array.from({ length: 8 }, async () => { while (!done) got.push(await consumer.recv()); });
    const batchers = Array.from({ length: 4 }, async () => { while (!done) got.push(...(await consumer.recvBatch(37, 300))); });
    await produce(topic, Array.from({ length: total }, (_, i) => ({ payload: Buffer.from(`n${i}`), key: Buffer.from(String(i % 7)) })));
    const end = Date.now() + 60_000;
    while (got.length < total && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    done = true;
    await Promise.all(batchers);
    // The recv calls still wait: one more message each lets their loops end.
    let ended = false;
    const ending = Promise.all(receivers).then(() => { ended = true; });
    while (!ended) {
      await produce(topic, Array.from({ length: 8 }, () => ({ payload: Buffer.from('tail') })));
      await Promise.race([ending, new Promise((r) => setTimeout(r, 500))]);
    }
    const payloads = got.filter((m) => m.payload.toString() !== 'tail').map((m) => m.payload.toString());
    assert.equal(payloads.length, total);
    assert.equal(new Set(payloads).size, total);
    assert.equal(new Set(got.map(id)).size, got.length, 'no message twice');
  });

  for (const [protocol, strategy] of [['EAGER', 'range'], ['COOPERATIVE', 'cooperative-sticky']]) {
    test(`a group of two (${protocol}) ends with disjoint assignments covering the topic; each message reaches one`, async () => {
      const topic = uniqueTopic(`receive-group-${strategy}`);
      const partitions = 4;
      await createTopic(topic, partitions);
      const groupId = uniqueTopic(`group-${strategy}`);
      const settings = { 'partition.assignment.strategy': strategy };
      const consumers = [consumerOf(groupId, settings), consumerOf(groupId, settings)];
      const got = [[], []];
      let done = false;
      const loops = consumers.map(async (c, i) => {
        await c.subscribe(topic);
        while (!done) got[i].push(...(await c.recvBatch(100, 200)));
      });
      // Stable: two members whose assignments are disjoint and cover every partition.
      let assignments;
      const end = Date.now() + 60_000;
      for (;;) {
        const [group] = (await admin.describeGroups([groupId])).groups;
        if (group.state === 'Stable' && group.members.length === 2) {
          assignments = group.members.map((m) => AssignerProtocol.MemberAssignment.decode(m.memberAssignment).assignment[topic] ?? []);
          const all = assignments.flat().sort();
          if (all.length === partitions && new Set(all).size === partitions && assignments.every((a) => a.length > 0)) break;
        }
        assert.ok(Date.now() < end, `group did not settle: ${JSON.stringify(group)}`);
        await new Promise((r) => setTimeout(r, 250));
      }
      const total = 400;
      await produce(topic, Array.from({ length: total }, (_, i) => ({ payload: Buffer.from(`g${i}`), key: Buffer.from(`key${i}`) })));
      const deadline = Date.now() + 30_000;
      while (got[0].length + got[1].length < total && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
      done = true;
      await Promise.all(loops);
      const all = [...got[0], ...got[1]].map((m) => m.payload.toString());
      assert.equal(all.length, total);
      assert.equal(new Set(all).size, total, 'every message reaches exactly one consumer');
      for (let i = 0; i < 2; i++) {
        const from = new Set(got[i].map((m) => m.partition));
        for (const p of from) assert.ok(assignments.some((a) => a.includes(p)));
      }
      const owners = [new Set(got[0].map((m) => m.partition)), new Set(got[1].map((m) => m.partition))];
      for (const p of owners[0]) assert.ok(!owners[1].has(p), `partition ${p} reached both consumers`);
    });
  }

  for (const [protocol, strategy] of [['EAGER', 'range'], ['COOPERATIVE', 'cooperative-sticky']]) {
    test(`partitions that come back to a member (${protocol}) deliver what is produced after`, async () => {
      // librdkafka stops a partition that a member gives up and starts it anew when the member gets
      // it back: the messages of the new start must reach the member's receives.
      const topic = uniqueTopic(`receive-back-${strategy}`);
      const partitions = 4;
      await createTopic(topic, partitions);
      const groupId = uniqueTopic(`group-back-${strategy}`);
      const settings = { 'partition.assignment.strategy': strategy };
      const [first, second] = [consumerOf(groupId, settings), consumerOf(groupId, settings)];
      const got = [];
      let done = false;
      const loop = (async () => {
        await first.subscribe(topic);
        while (!done) got.push(...(await first.recvBatch(100, 200)));
      })();
      let secondDone = false;
      const secondLoop = (async () => {
        await second.subscribe(topic);
        while (!secondDone) await second.recvBatch(100, 200);
      })();
      const members = async (count) => {
        const end = Date.now() + 60_000;
        for (;;) {
          const [group] = (await admin.describeGroups([groupId])).groups;
          if (group.state === 'Stable' && group.members.length === count) {
            const owned = group.members.map((m) => AssignerProtocol.MemberAssignment.decode(m.memberAssignment).assignment[topic] ?? []);
            if (owned.flat().length === partitions && owned.every((a) => a.length > 0)) return;
          }
          assert.ok(Date.now() < end, `group did not settle with ${count} member(s): ${JSON.stringify(group)}`);
          await new Promise((r) => setTimeout(r, 250));
        }
      };
      await members(2);
      // The second leaves: its partitions come back to the first, which had them before it joined.
      secondDone = true;
      await secondLoop;
      await second.disconnect();
      await members(1);
      const total = 200;
      await produce(topic, Array.from({ length: total }, (_, i) => ({ payload: Buffer.from(`b${i}`), key: Buffer.from(`key${i}`) })));
      const deadline = Date.now() + 30_000;
      const after = () => got.filter((m) => m.payload.toString().startsWith('b'));
      while (after().length < total && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
      done = true;
      await loop;
      const payloads = after().map((m) => m.payload.toString());
      assert.equal(new Set(payloads).size, total, `${payloads.length} of ${total} arrived`);
      assert.equal(new Set(after().map((m) => m.partition)).size, partitions);
      await first.disconnect();
    });
  }

  test('disconnect with auto-commit commits what was received and nothing that was only fetched', async () => {
    const topic = uniqueTopic('receive-close-commit');
    await createTopic(topic, 1);
    await produce(topic, Array.from({ length: 400 }, (_, i) => ({ payload: Buffer.from(`a${i}`) })));
    const groupId = uniqueTopic('close-commit-group');
    // Only the close commits: the interval never comes round.
    const consumer = consumerOf(groupId, { 'auto.commit.interval.ms': 600_000 }, { enableAutoCommit: true });
    await consumer.subscribe(topic);
    const seen = await receiveCount(consumer, 5);
    assert.deepEqual(seen.map((m) => m.offset), [0, 1, 2, 3, 4]);
    // The fetcher has filled the local queue far beyond what was received.
    await new Promise((r) => setTimeout(r, 1000));
    await consumer.disconnect();
    const [{ partitions }] = await admin.fetchOffsets({ groupId, topics: [topic] });
    assert.deepEqual(partitions, [{ partition: 0, offset: '5', metadata: null }]);
  });

  test('Sync commit: a new consumer of the group starts after the committed offset; Async is stored too', async () => {
    const topic = uniqueTopic('receive-commit');
    await createTopic(topic, 1);
    await produce(topic, Array.from({ length: 10 }, (_, i) => ({ payload: Buffer.from(`c${i}`) })));
    const groupId = uniqueTopic('commit-group');
    // It leaves the group on its own once it stops polling, collected or not.
    let first = consumerOf(groupId, { 'max.poll.interval.ms': 7000 }, { enableAutoCommit: false });
    await first.subscribe(topic);
    const seen = await receiveCount(first, 5);
    assert.deepEqual(seen.map((m) => m.offset), [0, 1, 2, 3, 4]);
    assert.equal(await first.commit(topic, 0, 5, 'Sync'), undefined);
    const [{ partitions }] = await admin.fetchOffsets({ groupId, topics: [topic] });
    assert.deepEqual(partitions, [{ partition: 0, offset: '5', metadata: null }]);
    first = null;
    global.gc?.();

    // A second member starts where the commit left off once the first has left the group.
    const second = consumerOf(groupId, {}, { enableAutoCommit: false });
    await second.subscribe(topic);
    const [next] = await receiveCount(second, 1, 60_000);
    assert.equal(next.offset, 5);
    assert.equal(next.payload.toString(), 'c5');

    assert.equal(await second.commit(topic, 0, 8, 'Async'), undefined);
    const end = Date.now() + 20_000;
    for (;;) {
      const [{ partitions: now }] = await admin.fetchOffsets({ groupId, topics: [topic] });
      if (now[0].offset === '8') break;
      assert.ok(Date.now() < end, JSON.stringify(now));
      await new Promise((r) => setTimeout(r, 200));
    }
  });

  test('lifetime: a consumer collected after a subscribe, and worker threads whose consumers end, leave the group', async () => {
    const topic = uniqueTopic('receive-lifetime');
    await createTopic(topic, 2);
    const groups = [uniqueTopic('lifetime-gc'), uniqueTopic('lifetime-worker')];
    const result = await runChild(`
      const { Worker } = require('node:worker_threads');
      const settings = { 'auto.offset.reset': 'earliest', 'session.timeout.ms': 6000, 'heartbeat.interval.ms': 500 };
      (async () => {
        let c = new q.KafkaClientConfig({ brokers: '${brokers}', clientId: 'gc' })
          .createConsumer({ groupId: '${groups[0]}', configuration: settings });
        await c.subscribe('${topic}');
        await c.recvBatch(1, 3000);
        c = null;
        for (let i = 0; i < 10; i++) { global.gc(); await new Promise((r) => setTimeout(r, 20)); }
        const source = \`
          const q = require(\${JSON.stringify(require.resolve(${JSON.stringify(require.resolve('..'))}))});
          const { parentPort } = require('node:worker_threads');
          const c = new q.KafkaClientConfig({ brokers: '${brokers}', clientId: 'w' })
            .createConsumer({ groupId: '${groups[1]}', configuration: \${JSON.stringify(settings)} });
          c.subscribe('${topic}').then(() => { c.recv(); parentPort.postMessage('pending'); });
        \`;
        const worker = new Worker(source, { eval: true });
        worker.on('message', () => setTimeout(() => worker.terminate(), 2000));
        worker.on('exit', () => console.error('worker ended'));
      })();
    `, { args: ['--expose-gc'], timeout: 60_000 });
    assert.equal(result.code, 0, result.stderr);
    assert.match(result.stderr, /worker ended/);
    // Neither consumer stays a member: the first closed when collected, the second once the
    // ending worker raised its disconnect signal and the pending receive let go of it.
    const end = Date.now() + 30_000;
    for (;;) {
      const { groups: described } = await admin.describeGroups(groups);
      if (described.every((g) => g.members.length === 0)) break;
      assert.ok(Date.now() < end, JSON.stringify(described.map((g) => [g.groupId, g.state, g.members.length])));
      await new Promise((r) => setTimeout(r, 500));
    }
  });
});

describe('scheduling of receives', { skip }, () => {
  // A consumer of a fresh 1-partition topic holding `count` messages, assigned and with the
  // first message fetched (it is returned with the consumer).
  async function filledConsumer(name, count, configuration = {}) {
    const topic = uniqueTopic(name);
    await createTopic(topic, 1);
    if (count > 0) await produce(topic, Array.from({ length: count }, (_, i) => ({ payload: Buffer.from(`m${i}`) })));
    const consumer = consumerOf(uniqueTopic(`${name}-group`), configuration);
    await consumer.subscribe(topic);
    return { topic, consumer };
  }

  test('receives pending on one consumer take the messages in the order they were called', async () => {
    const cases = [
      // Called while the queue is empty: every call waits.
      { name: 'order-waiting', before: 0, after: 40 },
      // Called while the queue holds the messages: the first ones are served at once.
      { name: 'order-ready', before: 40, after: 0 },
    ];
    for (const { name, before, after } of cases) {
      const { topic, consumer } = await filledConsumer(name, before);
      if (before > 0) {
        // Wait until the queue holds everything, then give the first message back to the order.
        const [first] = await consumer.recvBatch(1, 30_000);
        assert.equal(first.offset, 0);
        await new Promise((r) => setTimeout(r, 1000));
      }
      const calls = [];
      for (let i = 0; i < 5; i++) {
        for (let j = 0; j < 5; j++) calls.push(consumer.recv().then((m) => [m]));
        calls.push(consumer.recvBatch(3, 20_000));
      }
      if (after > 0) {
        for (let i = 0; i < after; i += 10) {
          await produce(topic, Array.from({ length: 10 }, (_, k) => ({ payload: Buffer.from(`m${i + k}`) })));
        }
      }
      const got = (await Promise.all(calls)).flat();
      const start = before > 0 ? 1 : 0;
      assert.deepEqual(got.map((m) => m.offset), Array.from({ length: 40 }, (_, i) => i + start).slice(0, got.length), name);
      assert.equal(got.length, 40 - start, name);
      await consumer.disconnect();
    }
  });

  test('receives called while large sends settle take the messages in call order; none is lost', async () => {
    // Sends' settlements that wait for a later turn of the event loop come first: a receive
    // served at once from the queue goes behind them, and behind earlier receives waiting there.
    const { consumer } = await filledConsumer('with-sends', 300);
    const [first] = await consumer.recvBatch(1, 30_000);
    assert.equal(first.offset, 0);
    await new Promise((r) => setTimeout(r, 1000));
    const target = uniqueTopic('with-sends-target');
    await createTopic(target, 1);
    const producer = client('receive-test-sends').createProducer({ queueTimeout: 30000 });
    const messages = Array.from({ length: 10000 }, () => ({ payload: Buffer.alloc(100) }));
    const calls = [];
    const receive = () => {
      const index = calls.length;
      const call = index % 4 === 3 ? consumer.recvBatch(3, 20_000) : consumer.recv();
      calls.push(call.then((got) => (index % 4 === 3 ? got : [got])));
    };
    const sends = Array.from({ length: 12 }, () => producer.send({ topic: target, messages }).then((outcomes) => {
      for (let k = 0; k < 8; k++) receive();
      return outcomes.length;
    }));
    assert.deepEqual(await Promise.all(sends), sends.map(() => 10000));
    const got = (await Promise.all(calls)).flat();
    assert.deepEqual(got.map((m) => m.offset), got.map((_, i) => i + 1));
    assert.equal(got.length, 12 * (6 + 2 * 3));
    await consumer.disconnect();
  });

  test('a receive that has to wait after the queue ran dry gets the next message; one after it waits in turn', async () => {
    const { topic, consumer } = await filledConsumer('dry', 5);
    const five = await receiveCount(consumer, 5);
    assert.deepEqual(five.map((m) => m.offset), [0, 1, 2, 3, 4]);
    const waiting = consumer.recv();
    // A batch behind the waiting recv ends at its own deadline with nothing: it took nothing.
    const started = Date.now();
    assert.deepEqual(await consumer.recvBatch(5, 300), []);
    assert.ok(Date.now() - started < 10_000);
    const batch = consumer.recvBatch(2, 30_000);
    const next = consumer.recv();
    let settled = false;
    waiting.then(() => { settled = true; });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(settled, false, 'recv resolved with nothing in the queue');
    await produce(topic, [{ payload: Buffer.from('a') }, { payload: Buffer.from('b') }, { payload: Buffer.from('c') }, { payload: Buffer.from('d') }]);
    assert.equal((await waiting).payload.toString(), 'a');
    assert.deepEqual((await batch).map((m) => m.payload.toString()), ['b', 'c']);
    assert.equal((await next).payload.toString(), 'd');
    await consumer.disconnect();
  });

  test('an error met after a batch gathered messages goes to the next receive, never past a disconnect', async () => {
    // With "enable.partition.eof" librdkafka reports the end of the partition as an error.
    const { topic, consumer } = await filledConsumer('deferred-error', 3, { 'enable.partition.eof': true });
    const batch = await receiveCount(consumer, 3);
    assert.deepEqual(batch.map((m) => m.offset), [0, 1, 2]);
    // The end of the partition comes right after the third message, in this batch or the next.
    let error;
    for (let i = 0; i < 5 && !error; i++) {
      try {
        assert.equal((await consumer.recvBatch(10, 1000)).length, 0);
      } catch (err) {
        error = err;
      }
    }
    assert.ok(error, 'the end of the partition was never reported');
    assert.equal(error.code, 'GenericFailure');
    assert.match(error.message, /^Failed to receive message from consumer: /);

    // A batch that meets the error after messages resolves with them; the error goes on.
    await produce(topic, [{ payload: Buffer.from('x') }, { payload: Buffer.from('y') }]);
    const two = await receiveUntil(consumer, 2);
    assert.deepEqual(two.map((m) => m.payload.toString()), ['x', 'y']);
    await assert.rejects(consumer.recv(), { code: 'GenericFailure', message: /^Failed to receive message from consumer: / });

    // Once more, now with a disconnect in between: the error is not carried past it.
    await produce(topic, [{ payload: Buffer.from('z') }]);
    const [z] = await receiveUntil(consumer, 1);
    assert.equal(z.payload.toString(), 'z');
    await consumer.disconnect();
    assert.equal(await consumer.recv(), null);
  });

  test('errors taken together with messages reach the following receives one each, none lost', async () => {
    // One message and then the end of the partition, on three partitions at once: the ends are
    // taken from the queue along with the messages and must all be reported.
    const topic = uniqueTopic('eof-each');
    await createTopic(topic, 3);
    const peer = new Kafka({ brokers: brokers.split(','), clientId: 'receive-test-eof', logLevel: logLevel.NOTHING }).producer();
    await peer.connect();
    await peer.send({ topic, messages: [0, 1, 2].map((partition) => ({ partition, value: Buffer.from(`p${partition}`) })) });
    await peer.disconnect();
    const consumer = consumerOf(uniqueTopic('eof-each-group'), { 'enable.partition.eof': true });
    await consumer.subscribe(topic);
    const messages = [];
    const ends = [];
    const end = Date.now() + 30_000;
    while ((messages.length < 3 || ends.length < 3) && Date.now() < end) {
      try {
        messages.push(...(await consumer.recvBatch(10, 500)));
      } catch (err) {
        const match = /^Failed to receive message from consumer: KafkaError \(Partition EOF: (\d+)\)$/.exec(err.message);
        assert.ok(match, err.message);
        ends.push(Number(match[1]));
      }
    }
    assert.deepEqual(messages.map((m) => m.payload.toString()).sort(), ['p0', 'p1', 'p2']);
    assert.deepEqual(ends.sort(), [0, 1, 2]);
    await consumer.disconnect();
  });

  // Batches of up to 10 until `count` messages are in; a batch that comes back empty ends it.
  async function receiveUntil(consumer, count) {
    const got = [];
    const end = Date.now() + 30_000;
    while (got.length < count && Date.now() < end) got.push(...(await consumer.recvBatch(10, 3000)));
    return got;
  }

  test('disconnect right after receives were served from a full queue: every receive settles, in order', async () => {
    const { consumer } = await filledConsumer('disconnect-ready', 400);
    const [first] = await consumer.recvBatch(1, 30_000);
    assert.equal(first.offset, 0);
    await new Promise((r) => setTimeout(r, 1000));
    // The first receive after a pause settles at a turn of its own (the account of the turn is
    // from before the pause); the receives below then all find the queue at once.
    assert.equal((await consumer.recv()).offset, 1);
    const calls = [];
    for (let i = 0; i < 30; i++) calls.push(i % 3 === 2 ? consumer.recvBatch(4, 5000) : consumer.recv().then((m) => (m ? [m] : [])));
    const disconnected = consumer.disconnect();
    const settled = await Promise.allSettled(calls);
    await disconnected;
    // A receive called once the turn's budget was spent is served after the disconnect, where
    // the signal may win the draw: a batch then ends with "Consumer disconnected" (and a recv
    // with null), having taken nothing.
    for (const r of settled.filter((r) => r.status === 'rejected')) {
      assert.deepEqual([r.reason.code, r.reason.message], ['GenericFailure', 'Consumer disconnected']);
    }
    const got = settled.filter((r) => r.status === 'fulfilled').flatMap((r) => r.value);
    assert.ok(got.length > 0);
    assert.deepEqual(got.map((m) => m.offset), got.map((_, i) => i + 2), 'in order, none lost between');
    // Afterwards recv ends with null and recvBatch with "Consumer disconnected", once the
    // queue holds nothing that wins the draw.
    let nulls = 0;
    for (let i = 0; i < 50 && nulls === 0; i++) if ((await consumer.recv()) === null) nulls++;
    assert.equal(nulls, 1);
    let rejected;
    for (let i = 0; i < 50 && !rejected; i++) await consumer.recvBatch(5, 1000).catch((err) => { rejected = err; });
    assert.equal(rejected?.code, 'GenericFailure');
    assert.equal(rejected?.message, 'Consumer disconnected');
  });

  for (const method of ['recv', 'recvBatch']) test(`a loop of await ${method}() over a full queue leaves the event loop its turns`, async () => {
    const total = method === 'recv' ? 20_000 : 200_000;
    const { topic, consumer } = await filledConsumer(`event-loop-${method}`, 0);
    for (let sent = 0; sent < total; sent += 10_000) {
      await produce(topic, Array.from({ length: 10_000 }, (_, i) => ({ payload: Buffer.alloc(100, i & 0xff) })));
    }
    await consumer.recv();
    // Let the fetcher fill the queue.
    await new Promise((r) => setTimeout(r, 1500));
    let ticks = 0;
    let longest = 0;
    let last = Date.now();
    const timer = setInterval(() => {
      const now = Date.now();
      longest = Math.max(longest, now - last);
      last = now;
      ticks++;
    }, 10);
    const start = Date.now();
    let received = 1;
    try {
      while (received < total) received += method === 'recv' ? ((await consumer.recv()), 1) : (await consumer.recvBatch(1000, 100)).length;
    } finally {
      clearInterval(timer);
    }
    const ms = Date.now() - start;
    // Generous bounds: a starved loop shows as a timer that runs a few times a second or never.
    assert.ok(ticks >= Math.floor(ms / 100), `${ticks} timer runs in ${ms} ms`);
    assert.ok(longest < 500, `the timer waited ${longest} ms`);
    await consumer.disconnect();
  });

  test('user code on globals and prototypes: receives still settle, with own properties', async () => {
    const topic = uniqueTopic('receive-hostile');
    await createTopic(topic, 1);
    await produce(topic, Array.from({ length: 6 }, (_, i) => ({ payload: Buffer.from(`h${i}`), key: Buffer.from('k'), headers: { a: Buffer.from('1') } })));
    // A fresh process: the changes come before its first receive of any kind. The setters of
    // indices go only around the receives, since the test's own arrays would run them too.
    const result = await runChild(`
      const RealBuffer = Buffer;
      let setterRan = 0;
      const names = ['topic', 'payload', 'key', 'headers', 'partition', 'offset', 'a', '0', '1', '2', 'code', 'cause'];
      const hostile = () => { for (const name of names) {
        Object.defineProperty(Object.prototype, name, { set() { setterRan++; throw new Error('setter ' + name); }, configurable: true });
      } };
      const calm = () => { for (const name of names) delete Object.prototype[name]; };
      globalThis.Buffer = { from() { throw new Error('replaced Buffer.from'); } };
      RealBuffer.from = () => { throw new Error('replaced Buffer.from'); };
      (async () => {
        const c = new q.KafkaClientConfig({ brokers: '${brokers}', clientId: 'hostile' })
          .createConsumer({ groupId: '${uniqueTopic('receive-hostile-group')}', configuration: { 'auto.offset.reset': 'earliest' } });
        await c.subscribe('${topic}');
        hostile();
        let first;
        do { first = await c.recvBatch(3, 1000); } while (first.length === 0);
        const second = await c.recv();
        const third = await c.recvBatch(1, 5000);
        await c.disconnect();
        let rejected;
        for (let i = 0; i < 50 && !rejected; i++) await c.recvBatch(1, 100).catch((err) => { rejected = err; });
        calm();
        const got = [...first, second, ...third];
        const own = (m, k) => Object.getOwnPropertyDescriptor(m, k);
        process.stderr.write(JSON.stringify({
          setterRan,
          offsets: got.map((m) => own(m, 'offset').value),
          payloads: got.map((m) => own(m, 'payload').value.toString()),
          buffers: got.every((m) => RealBuffer.isBuffer(own(m, 'payload').value) && RealBuffer.isBuffer(own(m, 'key').value)),
          topics: got.every((m) => own(m, 'topic').value === '${topic}' && own(m, 'partition').value === 0),
          headers: got.every((m) => own(own(m, 'headers').value, 'a').value.toString() === '1'),
          rejected: [own(rejected, 'code').value, rejected.message],
        }));
        process.exit(0);
      })();
    `, { timeout: 60_000 });
    assert.equal(result.code, 0, result.stderr);
    const seen = JSON.parse(result.stderr);
    const n = seen.offsets.length;
    assert.ok(n >= 3 && n <= 5, JSON.stringify(seen));
    assert.deepEqual(seen, {
      setterRan: 0, offsets: [0, 1, 2, 3, 4].slice(0, n), payloads: ['h0', 'h1', 'h2', 'h3', 'h4'].slice(0, n),
      buffers: true, topics: true, headers: true, rejected: ['GenericFailure', 'Consumer disconnected'],
    });
  });

  test('a batch too large to be gathered in one call: own elements, and no setter of an index runs', async () => {
    const topic = uniqueTopic('receive-hostile-large');
    await createTopic(topic, 1);
    const total = 6000;
    for (let sent = 0; sent < total; sent += 2000) {
      await produce(topic, Array.from({ length: 2000 }, (_, i) => ({ payload: Buffer.from(String(sent + i)) })));
    }
    const result = await runChild(`
      let setterRan = 0;
      const names = ['0', '1', '4095', '4096', '4097', '${total - 2}', 'payload', 'offset'];
      (async () => {
        const c = new q.KafkaClientConfig({ brokers: '${brokers}', clientId: 'hostile-large' })
          .createConsumer({ groupId: '${uniqueTopic('receive-hostile-large-group')}', configuration: { 'auto.offset.reset': 'earliest' } });
        await c.subscribe('${topic}');
        let first;
        do { first = await c.recvBatch(1, 1000); } while (first.length === 0);
        // The fetcher fills the queue: the next receive takes all the rest at once.
        await new Promise((r) => setTimeout(r, 1500));
        for (const name of names) {
          Object.defineProperty(Object.prototype, name, { set() { setterRan++; throw new Error('setter ' + name); }, configurable: true });
        }
        const batch = await c.recvBatch(${total - 1}, 20000);
        for (const name of names) delete Object.prototype[name];
        const own = (o, k) => Object.getOwnPropertyDescriptor(o, k);
        let inOrder = true;
        for (let i = 0; i < batch.length; i++) {
          const m = own(batch, String(i))?.value;
          if (!m || own(m, 'offset').value !== i + 1 || own(m, 'payload').value.toString() !== String(i + 1)) inOrder = false;
        }
        process.stderr.write(JSON.stringify({ setterRan, length: batch.length, isArray: Array.isArray(batch), inOrder }));
        process.exit(0);
      })();
    `, { timeout: 60_000 });
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(JSON.parse(result.stderr), { setterRan: 0, length: total - 1, isArray: true, inOrder: true });
  });

  test('a worker thread that ends while it receives over a full queue ends cleanly', async () => {
    const { topic } = await filledConsumer('worker-end', 2000);
    const result = await runChild(`
      const { Worker } = require('node:worker_threads');
      const source = \`
        const q = require(\${JSON.stringify(require.resolve(${JSON.stringify(require.resolve('..'))}))});
        const { parentPort } = require('node:worker_threads');
        const c = new q.KafkaClientConfig({ brokers: '${brokers}', clientId: 'w' })
          .createConsumer({ groupId: 'worker-end-' + process.pid, configuration: { 'auto.offset.reset': 'earliest' } });
        c.subscribe('${topic}').then(async () => {
          let n = 0;
          for (;;) {
            const m = n % 2 ? await c.recv() : (await c.recvBatch(7, 100))[0];
            if (m && ++n === 50) parentPort.postMessage('receiving');
          }
        });
      \`;
      const worker = new Worker(source, { eval: true });
      worker.on('message', () => worker.terminate());
      worker.on('exit', () => { console.error('worker ended'); setTimeout(() => process.exit(0), 500); });
    `, { timeout: 60_000 });
    assert.equal(result.code, 0, result.stderr);
    assert.match(result.stderr, /worker ended/);
  });
});
