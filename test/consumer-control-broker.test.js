'use strict';

// The consumer's control methods in a real group: events, assignment and subscription, pause,
// resume, seek and disconnect.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { KafkaClientConfig } = require('..');
const { brokers, brokerSkipReason, uniqueTopic, createTopic } = require('./helpers/broker');
const { runChild, messages } = require('./helpers/child');

const skip = brokerSkipReason();
const CONSUMER = 'qavrel::kafka::consumer::kafka_consumer';
const STOPPED = 'DEBUG Subscription to consumer events is stopped';

function client(clientId = 'control-broker-test') {
  return new KafkaClientConfig({ brokers, clientId });
}

function consumerOf(groupId, extra = {}) {
  return client().createConsumer({
    groupId,
    enableAutoCommit: false,
    configuration: { 'auto.offset.reset': 'earliest', 'session.timeout.ms': 6000, 'heartbeat.interval.ms': 500 },
    ...extra,
  });
}

async function produce(topic, count, from = 0) {
  const producer = client('control-broker-producer').createProducer({ configuration: { 'linger.ms': 0 } });
  await producer.send({ topic, messages: Array.from({ length: count }, (_, i) => ({ payload: Buffer.from(`m${from + i}`) })) });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, check, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A consumer whose queue is served all the time (events are only served while a receive polls),
// keeping what arrives.
function polled(consumer) {
  const state = { got: [], stop: false };
  state.loop = (async () => {
    while (!state.stop) state.got.push(...(await consumer.recvBatch(100, 200)));
  })();
  state.end = async () => {
    state.stop = true;
    await state.loop;
  };
  return state;
}

// [{topic, partitionOffset: [{partition, offset}]}] -> sorted "topic/partition" names.
const names = (list) => list.flatMap((e) => e.partitionOffset.map((p) => `${e.topic}/${p.partition}`)).sort();

// A callback that records what it is called with.
function recorder() {
  const calls = [];
  const callback = function (...args) {
    calls.push({ self: this, args });
  };
  return { calls, callback, events: () => calls.map((c) => c.args[1]) };
}

const lastPostAssign = (rec) => rec.events().filter((e) => e.name === 'PostRebalance' && e.payload.action === 'assign').pop();

describe('a group of two with events', { skip }, () => {
  test('rebalance and commit events, assignment and subscription through subscribe, a rebalance and unsubscribe', async () => {
    const topic = uniqueTopic('control-group');
    await createTopic(topic, 2);
    const groupId = uniqueTopic('control-group');
    const a = consumerOf(groupId);
    const b = consumerOf(groupId);
    const recA = recorder();
    const recB = recorder();
    const recB2 = recorder();
    a.onEvents(recA.callback);
    b.onEvents(recB.callback);
    b.onEvents(recB2.callback);
    const loops = [];
    try {
      assert.deepEqual(a.getSubscription(), []);
      await a.subscribe(topic);
      assert.deepEqual(a.getSubscription(), [{ topic, partitionOffset: [{ partition: -1, offset: { position: 'Invalid' } }] }]);
      loops.push(polled(a));
      await until('a alone to hold both partitions', () => a.assignment().length === 2 && lastPostAssign(recA)?.payload.tpl.length === 2);
      assert.deepEqual(names(lastPostAssign(recA).payload.tpl), [`${topic}/0`, `${topic}/1`]);
      assert.deepEqual(names(a.assignment()), [`${topic}/0`, `${topic}/1`]);

      await b.subscribe(topic);
      loops.push(polled(b));
      await until('the rebalance to give each one partition', () => a.assignment().length === 1 && b.assignment().length === 1
        && lastPostAssign(recA)?.payload.tpl.length === 1 && lastPostAssign(recB)?.payload.tpl.length === 1);
      // What the events said last is what assignment() reports.
      assert.deepEqual(names(lastPostAssign(recA).payload.tpl), names(a.assignment()));
      assert.deepEqual(names(lastPostAssign(recB).payload.tpl), names(b.assignment()));
      assert.deepEqual([...names(a.assignment()), ...names(b.assignment())].sort(), [`${topic}/0`, `${topic}/1`]);

      for (const rec of [recA, recB, recB2]) {
        for (const { self, args } of rec.calls) {
          assert.equal(self, undefined, 'called with this undefined');
          assert.equal(args.length, 2);
          assert.equal(args[0], null);
          const event = args[1];
          assert.deepEqual(Object.keys(event), ['name', 'payload']);
          assert.ok(['PreRebalance', 'PostRebalance'].includes(event.name), event.name);
          assert.deepEqual(Object.keys(event.payload), ['action', 'tpl']);
          assert.ok(['assign', 'revoke'].includes(event.payload.action));
          for (const entry of event.payload.tpl) assert.equal(entry.topic, topic);
        }
      }
      // The second callback of b sees b's events on its own loop.
      assert.deepEqual(names(lastPostAssign(recB2).payload.tpl), names(b.assignment()));
      // Pre and Post are published one right after the other; a loop that is slower than that
      // delivers the Post alone, so over three assignments at least one Pre is seen.
      const pres = [recA, recB, recB2].flatMap((r) => r.events()).filter((e) => e.name === 'PreRebalance');
      assert.ok(pres.length > 0, 'some PreRebalance was delivered');

      // A commit: a CommitCallback without "action", on both of b's loops.
      const [bPartition] = b.assignment()[0].partitionOffset.map((p) => p.partition);
      await b.commit(topic, bPartition, 0, 'Sync');
      const commitOf = (rec) => rec.events().find((e) => e.name === 'CommitCallback');
      await until('the commit events', () => commitOf(recB) && commitOf(recB2));
      for (const rec of [recB, recB2]) {
        const event = commitOf(rec);
        assert.deepEqual(Object.keys(event.payload), ['tpl']);
        assert.deepEqual(event.payload.tpl, [{ topic, partitionOffset: [{ partition: bPartition, offset: { offset: 0 } }] }]);
      }
      assert.ok(!commitOf(recA), 'a made no commit');

      // A loop started late delivers the latest event at once.
      const late = recorder();
      b.onEvents(late.callback);
      await until('the late callback', () => late.calls.length > 0);
      assert.equal(late.events()[0].name, 'CommitCallback');

      // A partition of the topic that b does not hold.
      const other = 1 - bPartition;
      assert.throws(() => b.seek(topic, other, { offset: 0 }), {
        code: 'GenericFailure', message: 'Failed to seek to offset: KafkaError (Seek error: Local: Erroneous state)',
      });

      // b leaves the subscription: its lists empty, a holds both partitions again.
      b.unsubscribe();
      assert.deepEqual(b.getSubscription(), []);
      await until('b to give its partition up and a to take both', () => b.assignment().length === 0 && a.assignment().length === 2);
      assert.deepEqual(names(a.assignment()), [`${topic}/0`, `${topic}/1`]);
      assert.equal(a.getSubscription().length, 1);
    } finally {
      await Promise.all(loops.map((l) => l.end()));
      await Promise.all([a.disconnect(), b.disconnect()]);
    }
  });

  test('a throwing callback is an uncaught exception and the next event still arrives (child process)', async () => {
    const topic = uniqueTopic('control-throw');
    await createTopic(topic, 1);
    await produce(topic, 1);
    const result = await runChild(`
      const caught = [];
      process.on('uncaughtException', (e) => { caught.push(e.message); console.error('caught ' + e.message); });
      (async () => {
        const c = new q.KafkaClientConfig({ brokers: '${brokers}', clientId: 'throw', logLevel: 'debug' })
          .createConsumer({ groupId: '${uniqueTopic('control-throw')}', enableAutoCommit: false,
            configuration: { 'auto.offset.reset': 'earliest' } });
        let calls = 0;
        let later = null;
        c.onEvents((error, event) => {
          calls += 1;
          if (calls === 1) throw new Error('boom');
          if (caught.length > 0 && !later) later = event.name;
        });
        await c.subscribe('${topic}');
        const message = await c.recv();
        // A commit gives one more event for certain, whether or not the rebalance gave two.
        await c.commit('${topic}', 0, message.offset + 1, 'Async');
        const end = Date.now() + 20000;
        while (!later && Date.now() < end) await c.recvBatch(1, 200);
        console.error('later ' + later);
        await c.disconnect();
      })();
    `);
    assert.equal(result.code, 0, result.stderr);
    const lines = result.stderr.trim().split('\n');
    assert.deepEqual(lines.filter((l) => l.startsWith('caught')), ['caught boom']);
    assert.match(lines.pop(), /^later (PostRebalance|CommitCallback)$/);
    assert.deepEqual(messages(result, CONSUMER).filter((m) => m === STOPPED), [STOPPED]);
  });
});

describe('pause, resume and seek', { skip }, () => {
  test('nothing arrives while paused, all of it after resume; seek back delivers again', async () => {
    const topic = uniqueTopic('control-pause');
    await createTopic(topic, 1);
    const consumer = consumerOf(uniqueTopic('control-pause'));
    const offsets = (list) => list.map((m) => m.offset);
    const receive = async (count, ms = 30_000) => {
      const got = [];
      const end = Date.now() + ms;
      while (got.length < count && Date.now() < end) got.push(...(await consumer.recvBatch(count - got.length, 200)));
      return got;
    };
    try {
      await consumer.subscribe(topic);
      await produce(topic, 5);
      assert.deepEqual(offsets(await receive(5)), [0, 1, 2, 3, 4]);

      consumer.pause();
      await produce(topic, 5, 5);
      assert.deepEqual(await receive(1, 3000), [], 'nothing while paused');

      consumer.resume();
      const resumed = await receive(5);
      assert.deepEqual(offsets(resumed), [5, 6, 7, 8, 9], 'everything after resume, in order, nothing lost');
      assert.deepEqual(resumed.map((m) => m.payload.toString()), ['m5', 'm6', 'm7', 'm8', 'm9']);
      assert.deepEqual(await receive(1, 1000), [], 'nothing twice');

      assert.equal(consumer.seek(topic, 0, { offset: 2 }, 5000), undefined);
      assert.deepEqual(offsets(await receive(8)), [2, 3, 4, 5, 6, 7, 8, 9]);
      assert.equal(consumer.seek(topic, 0, { position: 'Beginning' }), undefined);
      assert.deepEqual(offsets(await receive(10)), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);

      // A partition the topic does not have.
      assert.throws(() => consumer.seek(topic, 3, { offset: 0 }), {
        code: 'GenericFailure', message: 'Failed to seek to offset: KafkaError (Seek error: Local: Unknown partition)',
      });
      // Pausing pauses what is assigned at the moment: a paused consumer pauses again harmlessly.
      consumer.pause();
      consumer.pause();
      await produce(topic, 1, 10);
      assert.deepEqual(await receive(1, 2000), []);
      consumer.resume();
      assert.deepEqual(offsets(await receive(1)), [10]);
    } finally {
      await consumer.disconnect();
    }
  });
});

describe('disconnect in a group', { skip }, () => {
  for (const [protocol, strategy] of [['EAGER', 'range'], ['COOPERATIVE', 'cooperative-sticky']]) {
    test(`${protocol}: the other member gets the partitions within seconds while the first is still referenced; what it received is committed`, async () => {
      const topic = uniqueTopic(`control-leave-${strategy}`);
      await createTopic(topic, 2);
      const groupId = uniqueTopic(`control-leave-${strategy}`);
      // Auto-commit on, but only the close commits: the interval outlasts the test. Without a
      // leave the other member would wait for the whole session time-out.
      const settings = { 'auto.offset.reset': 'earliest', 'session.timeout.ms': 30000, 'heartbeat.interval.ms': 500,
        'auto.commit.interval.ms': 600000, 'partition.assignment.strategy': strategy };
      const first = client().createConsumer({ groupId, configuration: settings });
      const second = client().createConsumer({ groupId, configuration: settings });
      const events = recorder();
      first.onEvents(events.callback);
      await first.subscribe(topic);
      await second.subscribe(topic);
      const polls = [polled(first), polled(second)];
      await until('both members assigned', () => first.assignment().length === 1 && second.assignment().length === 1);
      await produce(topic, 20);
      await until('all 20 received', () => polls[0].got.length + polls[1].got.length === 20);
      await polls[0].end();
      const received = polls[0].got;
      assert.ok(received.length > 0, 'the first member owns a partition that got messages');
      const started = Date.now();
      await first.disconnect();
      await until('the second member owns both partitions', () => second.assignment().length === 2, 10_000);
      const movedMs = Date.now() - started;
      assert.ok(movedMs < 10_000, `took ${movedMs} ms`);
      assert.deepEqual(first.assignment(), []);
      assert.deepEqual(first.getSubscription(), []);

      // The close's commit: the offset after the last message received on each partition.
      const expected = new Map();
      for (const m of received) expected.set(m.partition, Math.max(expected.get(m.partition) ?? 0, m.offset + 1));
      const { Kafka, logLevel } = require('kafkajs');
      const admin = new Kafka({ brokers: brokers.split(','), clientId: 'control-leave-admin', logLevel: logLevel.NOTHING }).admin();
      await admin.connect();
      try {
        const [{ partitions }] = await admin.fetchOffsets({ groupId, topics: [topic] });
        for (const [partition, offset] of expected) {
          assert.equal(partitions.find((p) => p.partition === partition).offset, String(offset));
        }
      } finally {
        await admin.disconnect();
      }
      // The close's events reach the callback before its loop ends: the revoke and the commit.
      await until('the commit event', () => events.events().some((e) => e.name === 'CommitCallback'));
      const commit = events.events().filter((e) => e.name === 'CommitCallback').pop();
      assert.equal(commit.payload.error, undefined);
      assert.ok(events.events().some((e) => e.name === 'PostRebalance' && e.payload.action === 'revoke'));
      await polls[1].end();
      await second.disconnect();
    });
  }

  test('pending recv and recvBatch settle, the event loop stops once, the process exits by itself', async () => {
    const topic = uniqueTopic('control-disconnect');
    await createTopic(topic, 1);
    const result = await runChild(`
      (async () => {
        const c = new q.KafkaClientConfig({ brokers: '${brokers}', clientId: 'disconnect', logLevel: 'debug' })
          .createConsumer({ groupId: '${uniqueTopic('control-disconnect')}',
            configuration: { 'auto.offset.reset': 'earliest' } });
        const events = [];
        c.onEvents((error, event) => events.push(event.name));
        await c.subscribe('${topic}');
        while (c.assignment().length === 0) await c.recvBatch(1, 200);
        const settled = [];
        const pending = [c.recv(), c.recv(), c.recv(), c.recvBatch(10, 600000), c.recvBatch(1, 600000)]
          .map((p, i) => p.then((v) => settled.push(i + ' resolved ' + JSON.stringify(v)),
                                (e) => settled.push(i + ' rejected ' + e.message)));
        await new Promise((r) => setTimeout(r, 500));
        console.error('before ' + settled.length);
        await c.disconnect();
        await Promise.all(pending);
        console.error(JSON.stringify(settled.sort()));
        console.error('events ' + events.includes('PostRebalance'));
      })();
    `);
    assert.equal(result.code, 0, result.stderr);
    const lines = result.stderr.trim().split('\n');
    assert.equal(lines[0], 'before 0');
    assert.deepEqual(JSON.parse(lines[1]), ['0 resolved null', '1 resolved null', '2 resolved null',
      '3 rejected Consumer disconnected', '4 rejected Consumer disconnected']);
    assert.equal(lines[2], 'events true');
    const log = messages(result, CONSUMER);
    assert.deepEqual(log.filter((m) => m === STOPPED), [STOPPED]);
    assert.ok(log.indexOf(STOPPED) > log.indexOf('INFO Disconnecting consumer - This will stop the consumer from receiving messages'));
  });

  test('a recvBatch that has gathered messages resolves with them; later receives end at once', async () => {
    const topic = uniqueTopic('control-disconnect-batch');
    await createTopic(topic, 1);
    const consumer = consumerOf(uniqueTopic('control-disconnect-batch'));
    await consumer.subscribe(topic);
    while (consumer.assignment().length === 0) await consumer.recvBatch(1, 200);
    const batch = consumer.recvBatch(10, 600_000);
    await produce(topic, 2);
    await sleep(2000);
    await consumer.disconnect();
    const got = await batch;
    assert.deepEqual(got.map((m) => m.payload.toString()), ['m0', 'm1']);
    assert.equal(await consumer.recv(), null);
    assert.deepEqual(await consumer.recvBatch(5, 600_000).catch((e) => e.message), 'Consumer disconnected');
  });
});
