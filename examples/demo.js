'use strict';

// qavrel end to end: sends a few keyed messages with headers to a topic, reads them back through
// a consumer group (subscribe, then recvBatch) and prints what went out, what came in and how
// long each message took from send to receipt.
//
//   npm run demo                                  # a mock Kafka cluster of its own, no broker needed
//   KAFKA_BROKERS=127.0.0.1:9092 npm run demo     # a cluster of yours; the topic is created there
//
// QAVREL_DEMO_TOPIC names a topic that exists already (the demo then does not try to create it).
//
// Without KAFKA_BROKERS the demo starts librdkafka's mock cluster (tools/qavrel-mock-cluster,
// built with the add-on) with the topic already in it, runs itself against it in a child process
// and stops the cluster once that child has exited, so that the clients are closed while their
// brokers are still there.

const { spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { KafkaClientConfig } = require('..');

const PARTITIONS = 3;
const ROUNDS = [
  { title: 'while the consumer joins its group', texts: ['hello', 'from', 'qavrel'] },
  { title: 'with the consumer in its group', texts: ['and', 'once', 'more'] },
];
const RECEIVE_LIMIT_MS = 30000;

const show = (buffer) => JSON.stringify(buffer.toString());
const showHeaders = (headers) =>
  `{${Object.entries(headers).map(([name, value]) => `${name}=${show(value)}`).sort().join(', ')}}`;
const ms = (value) => `${value.toFixed(1)} ms`;

async function demo(brokers, topic, topicExists) {
  const config = new KafkaClientConfig({ brokers, clientId: 'qavrel-demo', logLevel: 'error' });
  const producer = config.createProducer({ queueTimeout: 10000, configuration: { acks: 'all' } });
  const group = `${topic}-group`;
  // A new group has no committed offsets; "earliest" makes it start at the topic's beginning.
  const consumer = config.createConsumer({ groupId: group, configuration: { 'auto.offset.reset': 'earliest' } });

  // subscribe creates a missing topic through the admin requests DescribeConfigs and
  // CreateTopics, which the mock cluster does not serve: there the topic is made beforehand.
  await consumer.subscribe(topicExists ? [{ topic, createTopic: false }] : topic);
  console.log(`subscribed to ${topic} as group ${group}`);

  let failures = 0;
  let serial = 0;
  for (const round of ROUNDS) {
    console.log(`\n${round.title}:`);
    const messages = round.texts.map((text) => ({
      payload: Buffer.from(text),
      key: Buffer.from(`key-${serial++}`),
      headers: { source: Buffer.from('examples/demo.js'), 'sent-at': Buffer.from(new Date().toISOString()) },
    }));
    // Receiving starts before sending: a pending receive is what drives the group join.
    const receiving = receive(consumer, messages.length);
    const sentAt = performance.now();
    const sending = producer.send({ topic, messages });
    for (const m of messages) {
      console.log(`  sent     key=${m.key} payload=${show(m.payload)} headers=${showHeaders(m.headers)}`);
    }
    // The outcomes say where the messages were stored; they do not follow the order of the
    // messages, so a message that comes back is matched to them by its position.
    const outcomes = await sending;
    const positions = [];
    for (const o of outcomes) {
      if (o.error) {
        console.log(`  not stored: ${o.error.message} (${o.error.code})`);
        failures++;
      } else {
        positions.push(`${o.topic}/${o.partition}/${o.offset}`);
      }
    }
    console.log(`  stored at ${positions.map((p) => p.replace(/^.*\/(\d+)\/(\d+)$/, 'partition $1 offset $2')).join(', ')}`);

    const bySentKey = new Map(messages.map((m) => [m.key.toString(), m]));
    for (const { m, receivedAt } of await receiving) {
      const key = m.key?.toString();
      const sent = bySentKey.get(key);
      bySentKey.delete(key);
      const where = positions.indexOf(`${m.topic}/${m.partition}/${m.offset}`);
      if (where >= 0) positions.splice(where, 1);
      const same = sent !== undefined && where >= 0 && m.payload.equals(sent.payload) &&
        showHeaders(m.headers) === showHeaders(sent.headers);
      if (!same) failures++;
      console.log(`  ${same ? 'received' : 'DIFFERS '} key=${key} payload=${show(m.payload)} ` +
        `headers=${showHeaders(m.headers)} <- partition ${m.partition} offset ${m.offset}, ` +
        `${ms(receivedAt - sentAt)} after sending`);
    }
    if (bySentKey.size) {
      console.log(`  not received within ${RECEIVE_LIMIT_MS / 1000} s: ${[...bySentKey.keys()].join(', ')}`);
      failures += bySentKey.size;
    }
  }

  if (failures) {
    console.log(`\n${failures} message(s) did not come back as they were sent`);
    process.exitCode = 1;
  } else {
    const total = ROUNDS.reduce((n, r) => n + r.texts.length, 0);
    console.log(`\nall ${total} messages came back as they were sent`);
  }
}

// Takes batches until `count` messages are in or the limit has passed; resolves with each message
// and the moment its batch arrived.
async function receive(consumer, count) {
  const start = performance.now();
  const received = [];
  while (received.length < count && performance.now() - start < RECEIVE_LIMIT_MS) {
    const batch = await consumer.recvBatch(count - received.length, 1000);
    const receivedAt = performance.now();
    for (const m of batch) received.push({ m, receivedAt });
  }
  return received;
}

// Starts the mock cluster with the topic in it, runs the demo against it in a child process and
// stops the cluster after the child has exited.
async function withMockCluster() {
  const { startMockCluster } = require('../test/helpers/mock_cluster');
  const topic = `qavrel-demo-${Date.now()}`;
  console.log('KAFKA_BROKERS is not set: starting a mock Kafka cluster (tools/qavrel-mock-cluster)');
  const cluster = await startMockCluster({ brokers: 3, topics: [{ name: topic, partitions: PARTITIONS }] });
  console.log(`mock cluster ${cluster.bootstrap} (pid ${cluster.pid}) with topic ${topic} of ${PARTITIONS} partitions`);
  console.log('(its brokers let a group\'s first join take about 3 s and answer a fetch only after ' +
    'fetch.wait.max.ms, 500 ms: a real broker returns messages sooner)');
  let code;
  try {
    code = await new Promise((resolve, reject) => {
      const child = spawn(process.execPath, [__filename], {
        stdio: 'inherit',
        env: { ...process.env, KAFKA_BROKERS: cluster.bootstrap, QAVREL_DEMO_TOPIC: topic },
      });
      child.once('error', reject);
      child.once('exit', (exitCode, signal) => resolve(exitCode ?? signal));
    });
  } finally {
    const stopped = await cluster.stop();
    console.log(`mock cluster stopped (${stopped === 0 ? 'exit code 0' : stopped})`);
  }
  if (code !== 0) process.exitCode = typeof code === 'number' ? code : 1;
}

async function main() {
  const brokers = process.env.KAFKA_BROKERS;
  if (!brokers) {
    await withMockCluster();
    return;
  }
  const given = process.env.QAVREL_DEMO_TOPIC;
  const topic = given || `qavrel-demo-${Date.now()}`;
  if (!given) console.log(`cluster ${brokers}, topic ${topic} (created by subscribe)`);
  await demo(brokers, topic, Boolean(given));
}

main().catch((err) => {
  console.error(`demo failed: ${err.code ? `${err.code}: ` : ''}${err.message}`);
  process.exitCode = 1;
});
