'use strict';

// A consumer group that loses a member: 10,000 keyed messages go to a topic of 3 partitions, two
// consumer processes of one group share them and commit what they have handled, one of them is
// killed (SIGKILL) half-way, the other takes over its partitions from the committed offsets, and
// a consumer started afterwards continues where the group's commits left off. The program checks
// that every message was received at least once and that the restarted consumer read nothing
// before the committed offsets; it exits non-zero when a check fails.
//
//   node examples/group_failover.js [brokers] [topic]
//
// The brokers default to KAFKA_BROKERS or 127.0.0.1:9092; the topic (a new one by default) is
// created by the first consumer's subscribe. Each consumer is this file again, started as
// `node examples/group_failover.js --consumer BROKERS TOPIC GROUP`; it prints what it is assigned,
// receives and commits as lines on standard output (the client's own log lines there are JSON).

const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { KafkaClientConfig } = require('qavrel');

const MESSAGES = 10_000;
const AFTER_RESTART = 1_000;
const PARTITIONS = 3;
const WAIT_MS = 60_000;

// ---- A consumer process ----

async function consume(brokers, topic, groupId) {
  const config = new KafkaClientConfig({ brokers, clientId: 'failover-consumer', logLevel: 'error' });
  const consumer = config.createConsumer({
    groupId,
    enableAutoCommit: false,
    // A member that vanishes is noticed after 6 s.
    configuration: { 'auto.offset.reset': 'earliest', 'session.timeout.ms': 6000, 'heartbeat.interval.ms': 500 },
  });
  consumer.onEvents((error, event) => {
    if (error) return console.error(`event not readable: ${error.message}`);
    if (event.name !== 'PostRebalance') return;
    const partitions = event.payload.tpl.flatMap((tp) => tp.partitionOffset.map((po) => po.partition));
    console.log(`${event.payload.action === 'assign' ? 'assigned' : 'revoked'} ${partitions.join(',')}`);
  });
  let stopping = false;
  process.on('SIGTERM', () => { stopping = true; });

  await consumer.subscribe([{ topic, numPartitions: PARTITIONS }]);
  console.log('subscribed');
  while (!stopping) {
    let batch;
    try {
      batch = await consumer.recvBatch(500, 200);
    } catch (error) {
      console.error(`receive failed, going on: ${error.message}`);
      continue;
    }
    const next = new Map();
    for (const m of batch) {
      console.log(`received ${m.partition} ${m.offset} ${m.key.toString()}`);
      next.set(m.partition, m.offset + 1);
    }
    // Handled, so committed: a member that takes the partition over starts after these.
    for (const [partition, offset] of next) {
      try {
        await consumer.commit(topic, partition, offset, 'Sync');
        console.log(`committed ${partition} ${offset}`);
      } catch (error) {
        console.error(`commit of partition ${partition} failed: ${error.message}`);
      }
    }
  }
  await consumer.disconnect();
  console.log('stopped');
}

// ---- The program that runs the group ----

const members = [];

class Member {
  constructor(name, brokers, topic, group) {
    members.push(this);
    this.name = name;
    this.assigned = new Set();
    this.received = [];
    this.committed = new Map();
    this.subscribed = false;
    this.child = spawn(process.execPath, [__filename, '--consumer', brokers, topic, group],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve(signal ?? code)));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => this.read(line));
  }

  read(line) {
    const [word, ...rest] = line.split(' ');
    if (word === 'subscribed') this.subscribed = true;
    else if (word === 'assigned') for (const p of rest[0].split(',').filter(Boolean)) this.assigned.add(Number(p));
    else if (word === 'revoked') this.assigned.clear();
    else if (word === 'received') this.received.push({ partition: Number(rest[0]), offset: Number(rest[1]), key: rest[2] });
    else if (word === 'committed') this.committed.set(Number(rest[0]), Number(rest[1]));
  }
}

async function until(what, check) {
  const end = Date.now() + WAIT_MS;
  while (!check()) {
    if (Date.now() > end) throw new Error(`gave up after ${WAIT_MS / 1000} s waiting until ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function produce(producer, topic, from, count) {
  for (let start = from; start < from + count; start += 1000) {
    const messages = [];
    for (let i = start; i < Math.min(start + 1000, from + count); i++) {
      messages.push({ key: Buffer.from(`key-${i}`), payload: Buffer.from(`message ${i}`) });
    }
    const failed = (await producer.send({ topic, messages })).filter((r) => r.error);
    if (failed.length) throw new Error(`${failed.length} messages not stored: ${failed[0].error.message}`);
  }
}

const keys = (members) => new Set(members.flatMap((m) => m.received.map((r) => r.key)));

async function main() {
  const brokers = process.argv[2] || process.env.KAFKA_BROKERS || '127.0.0.1:9092';
  const topic = process.argv[3] || `qavrel-failover-${Date.now()}`;
  const group = `${topic}-group`;
  const config = new KafkaClientConfig({ brokers, clientId: 'failover', logLevel: 'error' });
  const producer = config.createProducer({ queueTimeout: 30_000, configuration: { acks: 'all' } });

  // The first member creates the topic; then the second joins and the group splits the partitions.
  const first = new Member('first', brokers, topic, group);
  await until('the first consumer has subscribed', () => first.subscribed);
  const second = new Member('second', brokers, topic, group);
  await until('both consumers share the partitions', () =>
    first.assigned.size > 0 && second.assigned.size > 0 && first.assigned.size + second.assigned.size === PARTITIONS);
  console.log(`${topic}: the first consumer has partitions ${[...first.assigned]}, the second ${[...second.assigned]}`);

  await produce(producer, topic, 0, MESSAGES / 2);
  await until('the second consumer has committed', () => second.committed.size > 0);
  second.child.kill('SIGKILL');
  console.log(`killed the second consumer (${await second.exited}) after it received ${second.received.length} messages`);
  await produce(producer, topic, MESSAGES / 2, MESSAGES / 2);
  await until(`all ${MESSAGES} messages were received`, () => keys([first, second]).size === MESSAGES);
  console.log(`the first consumer took over partitions ${[...first.assigned].sort()}`);

  const all = [...first.received, ...second.received];
  console.log(`every one of ${MESSAGES} messages was received at least once (${all.length - MESSAGES} received twice)`);

  // The first consumer stops and commits on its way out; a new one continues from the commits.
  first.child.kill('SIGTERM');
  await first.exited;
  const committed = new Map(first.committed);
  const restarted = new Member('restarted', brokers, topic, group);
  await until('the restarted consumer has its partitions', () => restarted.assigned.size === PARTITIONS);
  await produce(producer, topic, MESSAGES, AFTER_RESTART);
  await until(`the ${AFTER_RESTART} messages sent after the restart were received`, () =>
    keys([restarted]).size >= AFTER_RESTART);
  restarted.child.kill('SIGTERM');
  await restarted.exited;

  const early = restarted.received.filter((r) => r.offset < (committed.get(r.partition) ?? 0));
  const late = [...keys([restarted])].filter((k) => Number(k.slice(4)) >= MESSAGES);
  const positions = [...committed].sort(([a], [b]) => a - b).map(([p, o]) => `partition ${p} at ${o}`);
  if (early.length || late.length !== AFTER_RESTART) {
    throw new Error(`the restarted consumer did not continue at the committed offsets (${positions.join(', ')}): ` +
      `${early.length} messages before them, ${late.length} of ${AFTER_RESTART} new ones`);
  }
  console.log(`the restarted consumer continued at the committed offsets (${positions.join(', ')}) ` +
    `and received the ${AFTER_RESTART} new messages`);
  console.log('OK');
}

if (process.argv[2] === '--consumer') {
  consume(process.argv[3], process.argv[4], process.argv[5]).catch((error) => {
    console.error(`consumer failed: ${error.message}`);
    process.exit(1);
  });
} else {
  main().catch((error) => {
    console.error(`FAILED: ${error.message}`);
    for (const m of members) m.child.kill('SIGKILL');
    process.exit(1);
  });
}
