'use strict';

// Against three brokers in one KRaft cluster (`scripts/kafka.sh cluster start`; npm test starts it
// when this file runs and sets KAFKA_CLUSTER_BROKERS): topic creation capped by the broker count,
// and a producer and a consumer group that ride through a broker's stop and restart.

const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');
const { Kafka, logLevel } = require('kafkajs');

const { KafkaClientConfig } = require('..');
const { inCi, uniqueTopic } = require('./helpers/broker');
const { runChild, messages } = require('./helpers/child');

const cluster = process.env.KAFKA_CLUSTER_BROKERS;
if (!cluster && inCi) throw new Error('KAFKA_CLUSTER_BROKERS is not set in CI: npm test starts the cluster');
const skip = cluster ? false : 'KAFKA_CLUSTER_BROKERS is not set: no cluster (npm test starts one for this file)';

// The brokers and kcat are no part of the add-on: the sanitizer run's preloaded runtime stays out.
const toolEnv = { ...process.env };
for (const name of ['LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) delete toolEnv[name];

function kafkaSh(...args) {
  return new Promise((resolve, reject) => {
    execFile('bash', [path.join(__dirname, '..', 'scripts', 'kafka.sh'), 'cluster', ...args], { env: toolEnv, timeout: 150_000 },
      (error, stdout, stderr) => {
        if (error) {
          error.message += `\n${stdout}\n${stderr}`;
          reject(error);
        } else {
          resolve(stdout);
        }
      });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A cluster that has just come up (or a topic just created) may not be known to every broker
// yet: such admin requests are tried again for a while.
async function settled(request) {
  const deadline = Date.now() + 30_000;
  for (;;) {
    try {
      return await request();
    } catch (err) {
      if (Date.now() > deadline || !(err.retriable || /does not host this topic-partition/.test(err.message))) throw err;
      await new Promise((resolve) => { setTimeout(resolve, 250); });
    }
  }
}

describe('a cluster of three brokers', { skip }, () => {
  let admin;
  before(async () => {
    admin = new Kafka({ brokers: cluster.split(','), clientId: 'cluster-test-peer', logLevel: logLevel.NOTHING }).admin();
    await admin.connect();
  });
  after(() => admin?.disconnect());

  test("subscribe creates a missing topic with the brokers' replication factor capped at three", async () => {
    const configs = await settled(() => admin.describeConfigs({
      resources: [{ type: 4, name: '1', configNames: ['default.replication.factor'] }],
      includeSynonyms: false,
    }));
    assert.equal(configs.resources[0].configEntries[0].configValue, '4', 'the cluster asks for more replicas than it has brokers');

    const topic = uniqueTopic('cluster-provision');
    const result = await runChild(`
      const config = new q.KafkaClientConfig({ brokers: ${JSON.stringify(cluster)}, clientId: 'provision', logLevel: 'debug' });
      const consumer = config.createConsumer({ groupId: ${JSON.stringify(`${topic}-group`)} });
      consumer.subscribe(${JSON.stringify(topic)}).then(() => consumer.disconnect());
    `, { timeout: 60_000 });
    assert.equal(result.code, 0, result.stderr);
    const lines = messages(result, 'qavrel::kafka::kafka_admin');
    assert.ok(lines.includes('DEBUG Configured replication: 4, Available brokers: 3, Final replication: 3'), lines.join('\n'));
    assert.ok(lines.includes(`DEBUG Creating topic '${topic}' with 3 partitions, replication 3`), lines.join('\n'));

    const { topics } = await settled(() => admin.fetchTopicMetadata({ topics: [topic] }));
    assert.equal(topics[0].partitions.length, 3);
    for (const p of topics[0].partitions) assert.equal(p.replicas.length, 3, JSON.stringify(p));
  });

  test('a producer (acks=all) and a consumer group ride through a broker stop and restart', { timeout: 240_000 }, async (t) => {
    const topic = uniqueTopic('cluster-ride');
    await admin.createTopics({
      topics: [{ topic, numPartitions: 3, replicationFactor: 3, configEntries: [{ name: 'min.insync.replicas', value: '2' }] }],
      waitForLeaders: true,
    });
    const config = new KafkaClientConfig({ brokers: cluster, clientId: 'cluster-ride' });
    const producer = config.createProducer({ queueTimeout: 30_000, configuration: { acks: 'all', 'linger.ms': 5 } });
    const group = `${topic}-group`;
    const consumers = [1, 2].map(() => config.createConsumer({
      groupId: group,
      configuration: { 'auto.offset.reset': 'earliest', 'session.timeout.ms': 10_000, 'heartbeat.interval.ms': 1000 },
    }));
    let stopped = false;
    t.after(async () => {
      await Promise.all(consumers.map((c) => c.disconnect()));
      if (stopped) await kafkaSh('start-node', '2');
    });

    const acknowledged = new Set();
    const received = new Set();
    const commitFailures = [];
    const receiveFailures = [];
    let producing = true;
    let consuming = true;

    const produceLoop = (async () => {
      let serial = 0;
      const failures = [];
      while (producing) {
        const messages = Array.from({ length: 50 }, () => {
          const id = String(serial++);
          return { payload: Buffer.from(id), key: Buffer.from(`key-${id}`) };
        });
        try {
          for (const r of await producer.send({ topic, messages })) {
            // A result carries no payload: the message is known by its partition and offset;
            // the payload then says which one it was when it comes back.
            if (r.error) failures.push(r.error.message);
            else acknowledged.add(`${r.partition}:${r.offset}`);
          }
        } catch (error) {
          failures.push(error.message); // not acknowledged; it may still arrive
        }
        await sleep(20);
      }
      return failures;
    })();

    const consumeLoops = consumers.map(async (consumer) => {
      await consumer.subscribe([{ topic, createTopic: false }]);
      while (consuming) {
        let batch;
        try {
          batch = await consumer.recvBatch(500, 200);
        } catch (error) {
          // A broker that goes away is reported to a receive ("Broker transport failure"); the
          // consumer goes on.
          receiveFailures.push(error.message);
          continue;
        }
        for (const m of batch) received.add(`${m.partition}:${m.offset}`);
        const last = new Map();
        for (const m of batch) last.set(m.partition, m.offset);
        for (const [partition, offset] of last) {
          await consumer.commit(topic, partition, offset + 1, 'Async').catch((e) => commitFailures.push(e.message));
        }
      }
    });

    await sleep(3000);
    const beforeStop = acknowledged.size;
    assert.ok(beforeStop > 0, 'messages were acknowledged before the stop');
    await kafkaSh('stop-node', '2');
    stopped = true;
    await sleep(5000);
    const whileStopped = acknowledged.size - beforeStop;
    await kafkaSh('start-node', '2');
    stopped = false;
    await sleep(3000);
    producing = false;
    const sendFailures = await produceLoop;
    assert.ok(whileStopped > 0, `messages were acknowledged while broker 2 was down (send failures: ${sendFailures.slice(0, 3)})`);

    // Every acknowledged message arrives at least once.
    const end = Date.now() + 60_000;
    const missing = () => [...acknowledged].filter((id) => !received.has(id));
    while (missing().length > 0 && Date.now() < end) await sleep(250);
    consuming = false;
    await Promise.all(consumeLoops);
    assert.deepEqual(missing().slice(0, 20), [], `${missing().length} of ${acknowledged.size} acknowledged messages not received`);
    t.diagnostic(`${acknowledged.size} acknowledged (${whileStopped} while a broker was down), ` +
      `${received.size} received, ${sendFailures.length} send failures, ${commitFailures.length} commit failures, ${receiveFailures.length} receive failures`);
  });
});
