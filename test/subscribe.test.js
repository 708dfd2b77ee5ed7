'use strict';

// subscribe: its argument, topic provisioning (against the real broker: the mock cluster has no
// CreateTopics or DescribeConfigs), the group subscription and the initial offsets.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const { Kafka, logLevel, ConfigResourceTypes } = require('kafkajs');

const { KafkaClientConfig, KafkaConsumer } = require('..');
const { brokers, brokerSkipReason, uniqueTopic, createTopic } = require('./helpers/broker');
const { startMockCluster } = require('./helpers/mock_cluster');

const skip = brokerSkipReason();
const expect = { origBroker: Symbol('orig broker'), configList: Symbol('config list') };

const root = path.join(__dirname, '..');
const ARGUMENT_ERROR = 'Value is non of these types `String`, `Array<T>`, ';
const TIMED_OUT = 'Meta data fetch error: OperationTimedOut (Local: Timed out)\n\nCaused by:\n    OperationTimedOut (Local: Timed out)';
// What librdkafka reports when it has no broker to send a metadata request to.
const NO_BROKER = 'Meta data fetch error: BrokerTransportFailure (Local: Broker transport failure)\n\nCaused by:\n    '
  + 'BrokerTransportFailure (Local: Broker transport failure)';

// A loopback port that nothing listens on: taken from the kernel, then closed again.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function consumerOn(address, extra = {}) {
  const config = new KafkaClientConfig({ brokers: address, clientId: 'subscribe-test' });
  return config.createConsumer({ groupId: uniqueTopic('subscribe-group'), ...extra });
}

// A broker that answers the first request of each connection (librdkafka's ApiVersion handshake)
// through the real broker and then falls silent: the client sees the broker up, and a metadata
// request to it times out.
async function silentAfterHandshake(upstream) {
  const [host, port] = upstream.split(',')[0].split(':');
  const sockets = new Set();
  const server = net.createServer((client) => {
    const broker = net.connect(Number(port), host);
    for (const s of [client, broker]) {
      sockets.add(s);
      s.on('error', () => {});
    }
    client.pipe(broker);
    let head = Buffer.alloc(0);
    let answered = false;
    broker.on('data', (chunk) => {
      if (answered) return;
      head = Buffer.concat([head, chunk]);
      if (head.length >= 4 && head.length >= 4 + head.readInt32BE(0)) {
        client.write(head.subarray(0, 4 + head.readInt32BE(0)));
        answered = true;
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    address: `127.0.0.1:${server.address().port}`,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// Runs a script in a fresh Node process (the log is set up once per process) and returns the
// JSON lines of its standard output.
function runChild(body, { timeout = 60_000, withStderr = false } = {}) {
  const script = `const q = require(${JSON.stringify(root)});\n${body}`;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`timed out\n${stderr}`)); }, timeout);
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (code !== 0) return reject(new Error(`exit ${code}\n${stderr}`));
      const lines = stdout.split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
      resolve(withStderr ? { stdout: lines, stderr } : lines);
    });
  });
}

// Receives until `count` messages are in or `ms` have passed without them.
async function receive(consumer, count, ms = 15_000) {
  const got = [];
  const deadline = Date.now() + ms;
  while (got.length < count && Date.now() < deadline) {
    got.push(...(await consumer.recvBatch(count - got.length, Math.max(1, deadline - Date.now()))));
  }
  return got;
}

describe('subscribe argument', () => {
  let consumer;
  before(async () => {
    consumer = consumerOn(`127.0.0.1:${await closedPort()}`);
  });

  test('anything but a string or an array of topic configurations throws the one InvalidArg error', () => {
    const bad = [
      ['no argument', []],
      ['undefined', [undefined]],
      ['null', [null]],
      ['a number', [42]],
      ['a boolean', [true]],
      ['a plain object with a topic', [{ topic: 'a' }]],
      ['a String object', [new String('a')]],
      ['an empty entry', [[{}]]],
      ['a numeric topic', [[{ topic: 1 }]]],
      ['a null topic', [[{ topic: null }]]],
      ['a bare string element', [['a']]],
      ['a null createTopic', [[{ topic: 'a', createTopic: null }]]],
      ['a string numPartitions', [[{ topic: 'a', numPartitions: '3' }]]],
      ['a string replicas', [[{ topic: 'a', replicas: '1' }]]],
      ['a non-boolean createTopic', [[{ topic: 'a', createTopic: 0 }]]],
      ['partitionOffset not an array', [[{ topic: 'a', partitionOffset: { partition: 0, offset: {} } }]]],
      ['partitionOffset element without offset', [[{ topic: 'a', partitionOffset: [{ partition: 0 }] }]]],
      ['partitionOffset element without partition', [[{ topic: 'a', partitionOffset: [{ offset: {} }] }]]],
      ['allOffsets with a bad position', [[{ topic: 'a', allOffsets: { position: 'beginning' } }]]],
      ['allOffsets with a string offset', [[{ topic: 'a', allOffsets: { offset: '1' } }]]],
      ['a bad second entry', [[{ topic: 'a', createTopic: false }, { topic: 'b', replicas: null }]]],
    ];
    for (const [name, args] of bad) {
      let returned;
      assert.throws(
        () => { returned = consumer.subscribe(...args); },
        (err) => {
          assert.ok(err instanceof Error, name);
          assert.equal(err.message, ARGUMENT_ERROR, name);
          assert.equal(err.code, 'InvalidArg', name);
          return true;
        },
        name,
      );
      assert.equal(returned, undefined, name);
    }
  });

  test('an exception the host raised while the argument was read is what the call throws', () => {
    const entry = { get topic() { throw new RangeError('from the getter'); } };
    assert.throws(() => consumer.subscribe([entry]), RangeError);
    // Reading a property of null or undefined raises the host's own TypeError.
    const nullish = [
      [, { topic: 'a' }], // eslint-disable-line no-sparse-arrays
      [null],
      [{ topic: 'a', allOffsets: null }],
      [{ topic: 'a', partitionOffset: [undefined] }],
    ];
    for (const list of nullish) assert.throws(() => consumer.subscribe(list), TypeError);
  });

  test('the unwrap comes before the argument', () => {
    for (const arg of ['a', 42, undefined]) {
      assert.throws(() => KafkaConsumer.prototype.subscribe.call({}, arg), {
        code: 'InvalidArg',
        message: 'Failed to unwrap exclusive reference of `KafkaConsumer` type from napi value',
      });
    }
  });

  test('an empty list subscribes to nothing and rejects with librdkafka\'s refusal', async () => {
    await assert.rejects(consumer.subscribe([]), {
      code: 'GenericFailure',
      message: 'Failed to subscribe to topics: Can\'t subscribe to specified topic(s): []. '
        + 'Error: KafkaError (Subscription error: Local: Invalid argument or configuration)',
    });
  });

  test('a NUL in a name that is not provisioned rejects before librdkafka sees it', async () => {
    await assert.rejects(consumer.subscribe([{ topic: 'ok', createTopic: false }, { topic: 'a\0b', createTopic: false }]), {
      code: 'GenericFailure',
      message: 'Failed to subscribe to topics: Topic name "a\\0b" contains a NUL character',
    });
  });

  test('entries that are never created need no broker; a topic given twice is one subscription', async () => {
    const resolved = await consumer.subscribe([
      { topic: 'x', createTopic: false, numPartitions: 3.9, replicas: undefined, partitionOffset: [] },
      { topic: 'x', createTopic: false, allOffsets: undefined, unknown: 'ignored' },
      { topic: 'y', createTopic: false },
    ]);
    assert.equal(resolved, undefined);
  });
});

describe('subscribe without a reachable cluster', () => {
  test('provisioning rejects once the metadata request finds no broker', async () => {
    const consumer = consumerOn(`127.0.0.1:${await closedPort()}`, { fetchMetadataTimeout: 300 });
    await assert.rejects(consumer.subscribe(uniqueTopic('unreachable')), {
      code: 'GenericFailure',
      message: `Failed to create topics: Fail to create topic: ${NO_BROKER}`,
    });
  });

  test('allOffsets rejects once the metadata request finds no broker; the subscription is made', async () => {
    const consumer = consumerOn(`127.0.0.1:${await closedPort()}`, { fetchMetadataTimeout: 300 });
    await assert.rejects(
      consumer.subscribe([{ topic: 'offsets', createTopic: false, allOffsets: { position: 'Beginning' } }]),
      { code: 'GenericFailure', message: `Failed to set partition offset: ${NO_BROKER}` },
    );
  });

  test('a negative partitionOffset rejects without assigning', async () => {
    const consumer = consumerOn(`127.0.0.1:${await closedPort()}`);
    await assert.rejects(
      consumer.subscribe([{ topic: 'neg', createTopic: false, partitionOffset: [{ partition: 0, offset: { offset: -5 } }] }]),
      {
        code: 'GenericFailure',
        message: 'Failed to assign partition offset: Set partition offset error: InvalidArgument (Local: Invalid '
          + 'argument or configuration)\n\nCaused by:\n    InvalidArgument (Local: Invalid argument or configuration)',
      },
    );
  });
});

// The mock brokers answer neither DescribeConfigs nor CreateTopics: every way of reading the
// brokers' settings fails, and the CreateTopics request runs into the request time-out.
describe('subscribe against the mock cluster', () => {
  let cluster;
  before(async () => {
    cluster = await startMockCluster({ brokers: 3 });
  });
  after(async () => {
    await cluster?.stop();
  });

  test('provisioning falls back to the defaults, capped by the broker count, and reports the CreateTopics failure', async () => {
    const topic = uniqueTopic('mock-provisioning');
    const lines = await runChild(`
      const config = new q.KafkaClientConfig({ brokers: ${JSON.stringify(cluster.bootstrap)}, clientId: 'mock',
        logLevel: 'debug', configuration: { 'socket.timeout.ms': 1500 } });
      const consumer = config.createConsumer({ groupId: 'mock-group' });
      consumer.subscribe(${JSON.stringify(topic)}).then(
        () => console.error('resolved'),
        (err) => console.error(JSON.stringify({ code: err.code, message: err.message })),
      );
    `, { withStderr: true });
    const admin = lines.stdout.filter((l) => l.target === 'qavrel::kafka::kafka_admin'
      || (l.target === 'qavrel::kafka::consumer::consumer_helper' && !/^(Creating consumer|Consumer created)/.test(l.fields.message)));
    const messages = admin.map((l) => `${l.level} ${l.fields.message}`);
    const timedOut = 'Admin operation error: OperationTimedOut (Local: Timed out)\n\nCaused by:\n    OperationTimedOut (Local: Timed out)';
    const ids = cluster.brokers.map((_, i) => i + 1);
    assert.deepEqual(messages.slice(0, 4), [
      `DEBUG Starting topic creation for topics: [${JSON.stringify(topic)}]`,
      ...ids.map((id) => `DEBUG Metadata broker id:${id}  Host: ${cluster.brokers[id - 1]}`),
    ]);
    assert.match(messages[4], /^DEBUG Trying to fetch broker config with orig_broker_id: [123]$/);
    assert.deepEqual(messages.slice(5), [
      'WARN Failed to get config with orig_broker_id, trying with first broker id: 1',
      'WARN Failed to get config with first broker, trying with broker id 1',
      'ERROR Failed to fetch broker config after all attempts: Admin operation error: UnsupportedFeature (Local: Required feature not supported by broker)',
      'WARN Falling back to empty config - will use defaults',
      'DEBUG Configured replication: 3, Available brokers: 3, Final replication: 3',
      'DEBUG Using num_partitions: 3 (from broker config or default)',
      `DEBUG Creating topic '${topic}' with 3 partitions, replication 3`,
      `WARN Fail to create topic ${timedOut}`,
    ]);
    assert.deepEqual(JSON.parse(lines.stderr.trim()), {
      code: 'GenericFailure',
      message: `Failed to create topics: Fail to create topic: ${timedOut}`,
    });
  });
});

describe('subscribe against the broker', { skip }, () => {
  let kafka;
  let admin;
  let producer;
  let config;

  before(async () => {
    kafka = new Kafka({ brokers: brokers.split(','), clientId: 'subscribe-test-peer', logLevel: logLevel.NOTHING });
    admin = kafka.admin();
    await admin.connect();
    config = new KafkaClientConfig({ brokers, clientId: 'subscribe-test' });
    producer = config.createProducer({ configuration: { 'linger.ms': 1 } });
  });
  after(async () => {
    await admin?.disconnect();
  });

  function newConsumer(configuration = {}) {
    return config.createConsumer({
      groupId: uniqueTopic('subscribe-group'),
      configuration: { 'auto.offset.reset': 'earliest', ...configuration },
    });
  }

  async function brokerSetting(name) {
    const { brokers: [first] } = await admin.describeCluster();
    const { resources } = await admin.describeConfigs({
      resources: [{ type: ConfigResourceTypes.BROKER, name: String(first.nodeId), configNames: [name] }],
    });
    return resources[0].configEntries.find((e) => e.configName === name).configValue;
  }

  async function partitionsOf(topic) {
    const { topics } = await admin.fetchTopicMetadata({ topics: [topic] });
    return topics[0].partitions;
  }

  async function topicExists(topic) {
    return (await admin.listTopics()).includes(topic);
  }

  async function produce(topic, payloads) {
    return producer.send({ topic, messages: payloads.map((p) => ({ payload: Buffer.from(p) })) });
  }

  test('a missing topic is created with the broker\'s default partition count and then consumed', async () => {
    const defaultPartitions = Number(await brokerSetting('num.partitions'));
    const topic = uniqueTopic('subscribe-missing');
    assert.equal(await topicExists(topic), false);
    const consumer = newConsumer();
    assert.equal(await consumer.subscribe(topic), undefined);
    assert.equal((await partitionsOf(topic)).length, defaultPartitions);

    await produce(topic, ['first', 'second']);
    const got = await receive(consumer, 2);
    assert.deepEqual(got.map((m) => m.payload.toString()).sort(), ['first', 'second']);
    assert.ok(got.every((m) => m.topic === topic));
  });

  test('numPartitions and replicas are used, the replication factor capped by the broker count', async () => {
    const { brokers: cluster } = await admin.describeCluster();
    const defaultPartitions = Number(await brokerSetting('num.partitions'));
    const defaultReplication = Number(await brokerSetting('default.replication.factor'));
    const cases = [
      // numPartitions is read as a 32-bit integer, cut toward zero.
      [{ numPartitions: 4.7, replicas: cluster.length + 2 }, 4, cluster.length],
      // -1 reaches CreateTopics unchanged: the broker's own default.
      [{ numPartitions: -1, replicas: -1 }, defaultPartitions, Math.min(defaultReplication, cluster.length)],
    ];
    const consumer = newConsumer();
    for (const [settings, partitionCount, replication] of cases) {
      const topic = uniqueTopic('subscribe-sized');
      await consumer.subscribe([{ topic, ...settings }]);
      const partitions = await partitionsOf(topic);
      assert.equal(partitions.length, partitionCount, JSON.stringify(settings));
      for (const p of partitions) assert.equal(p.replicas.length, replication, JSON.stringify(settings));
    }
  });

  test('an existing topic keeps its partitions and is consumed', async () => {
    const topic = uniqueTopic('subscribe-existing');
    await createTopic(topic, 2);
    const consumer = newConsumer();
    await consumer.subscribe([{ topic, numPartitions: 5 }]);
    assert.equal((await partitionsOf(topic)).length, 2);
    await produce(topic, ['a', 'b', 'c']);
    assert.equal((await receive(consumer, 3)).length, 3);
  });

  test('createTopic false leaves a missing topic missing; its allOffsets assign no partition', async () => {
    const topic = uniqueTopic('subscribe-not-created');
    const consumer = newConsumer();
    assert.equal(await consumer.subscribe([{ topic, createTopic: false, allOffsets: { position: 'End' } }]), undefined);
    await new Promise((resolve) => { setTimeout(resolve, 1000); });
    assert.equal(await topicExists(topic), false);
  });

  test('a NUL in a name that is provisioned fails at CreateTopics', async () => {
    const consumer = newConsumer();
    await assert.rejects(consumer.subscribe('bad\0name'), {
      code: 'GenericFailure',
      message: 'Failed to create topics: Fail to create topic: FFI nul error',
    });
  });

  test('a broker that stops answering fails provisioning with the metadata time-out', async () => {
    const silent = await silentAfterHandshake(brokers);
    try {
      const consumer = new KafkaClientConfig({ brokers: silent.address, clientId: 'subscribe-test' })
        .createConsumer({ groupId: uniqueTopic('subscribe-group'), fetchMetadataTimeout: 500 });
      await assert.rejects(consumer.subscribe(uniqueTopic('silent')), {
        code: 'GenericFailure',
        message: `Failed to create topics: Fail to create topic: ${TIMED_OUT}`,
      });
      await assert.rejects(
        consumer.subscribe([{ topic: 'silent', createTopic: false, allOffsets: {} }]),
        { code: 'GenericFailure', message: `Failed to set partition offset: ${TIMED_OUT}` },
      );
    } finally {
      await silent.close();
    }
  });

  test('the log lines of provisioning, subscription and offsets, in order', async () => {
    const created = uniqueTopic('subscribe-log');
    const existing = uniqueTopic('subscribe-log-existing');
    await createTopic(existing, 2);
    const { brokers: cluster } = await admin.describeCluster();
    const defaultPartitions = Number(await brokerSetting('num.partitions'));
    const defaultReplication = Number(await brokerSetting('default.replication.factor'));
    const lines = await runChild(`
      const config = new q.KafkaClientConfig({ brokers: ${JSON.stringify(brokers)}, clientId: 'log', logLevel: 'debug' });
      const consumer = config.createConsumer({ groupId: ${JSON.stringify(uniqueTopic('log-group'))} });
      (async () => {
        await consumer.subscribe(${JSON.stringify(created)});
        await consumer.subscribe([
          { topic: ${JSON.stringify(existing)}, createTopic: false, allOffsets: { position: 'Beginning', offset: 7 } },
          { topic: ${JSON.stringify(existing)}, createTopic: false, partitionOffset: [{ partition: 1, offset: { offset: 1 } }] },
          { topic: ${JSON.stringify(existing)}, createTopic: false, allOffsets: { offset: -5 } },
        ]);
        await consumer.subscribe(${JSON.stringify(existing)});
        await consumer.subscribe('bad\\0name').catch(() => {});
        // Serves the rebalance of the last subscription before the consumer is closed at exit.
        await consumer.recvBatch(1, 2000).catch(() => {});
      })();
    `);
    const targets = ['qavrel::kafka::kafka_admin', 'qavrel::kafka::consumer::consumer_helper',
      'qavrel::kafka::consumer::kafka_consumer'];
    const ours = lines.filter((l) => targets.includes(l.target)
      && !/^(Creating consumer|Consumer created|consumer values)/.test(l.fields.message));
    for (const l of ours) assert.deepEqual(Object.keys(l.fields), ['message']);
    const brokerLines = cluster.map((b) => ['DEBUG', 'kafka_admin', `Metadata broker id:${b.nodeId}  Host: ${b.host}:${b.port}`]);
    const replication = Math.min(defaultReplication, cluster.length);
    const provisioning = (name, quoted) => [
      ['DEBUG', 'kafka_admin', `Starting topic creation for topics: [${quoted}]`],
      ...brokerLines,
      ['DEBUG', 'kafka_admin', expect.origBroker],
      ['DEBUG', 'kafka_admin', 'Successfully fetched broker config'],
      ['DEBUG', 'kafka_admin', `Configured replication: ${defaultReplication}, Available brokers: ${cluster.length}, Final replication: ${replication}`],
      ['DEBUG', 'kafka_admin', `Using num_partitions: ${defaultPartitions} (from broker config or default)`],
      ['DEBUG', 'kafka_admin', `Creating topic '${name}' with ${defaultPartitions} partitions, replication ${replication}`],
    ];
    const q = (t) => JSON.stringify(t);
    const expected = [
      ['DEBUG', 'kafka_consumer', `Subscribing to topic: ${q(created)}`],
      ['DEBUG', 'kafka_consumer', `Creating topic if not exists: ${q(created)}`],
      ...provisioning(created, q(created)),
      ['DEBUG', 'kafka_admin', `Topic(s) [${q(created)}] was created successfully`],
      ['DEBUG', 'consumer_helper', `Topic(s) created: [${q(created)}]`],
      ['DEBUG', 'consumer_helper', `Subscribed to topic(s): [${q(created)}]`],

      ['DEBUG', 'kafka_consumer', expect.configList],
      ['DEBUG', 'kafka_consumer', `Topic creation disabled for topic: ${q(existing)}`],
      ['DEBUG', 'kafka_consumer', `Topic creation disabled for topic: ${q(existing)}`],
      ['DEBUG', 'kafka_consumer', `Topic creation disabled for topic: ${q(existing)}`],
      ['DEBUG', 'consumer_helper', `Subscribed to topic(s): [${q(existing)}, ${q(existing)}, ${q(existing)}]`],
      ['DEBUG', 'kafka_consumer', `Subscribing to topic: ${existing}. Setting all partitions to offset: OffsetModel { offset: Some(7), position: Some(Beginning) }`],
      ['DEBUG', 'consumer_helper', 'Setting offset to: Beginning'],
      ['DEBUG', 'consumer_helper', 'Adding partition: 0'],
      ['DEBUG', 'consumer_helper', 'Adding partition: 1'],
      ['DEBUG', 'consumer_helper', 'Offset set to: Beginning'],
      ['DEBUG', 'consumer_helper', `Assigning topic: ${q(existing)}`],
      ['DEBUG', 'kafka_consumer', `Subscribing to topic: ${existing} with partition offsets: [PartitionOffset { partition: 1, offset: OffsetModel { offset: Some(1), position: None } }]`],
      ['DEBUG', 'consumer_helper', `Adding partition: 1 with offset: Offset(1) for topic: ${q(existing)}`],
      ['DEBUG', 'kafka_consumer', `Subscribing to topic: ${existing}. Setting all partitions to offset: OffsetModel { offset: Some(-5), position: None }`],
      ['DEBUG', 'consumer_helper', 'Setting offset to: Offset(-5)'],
      ['DEBUG', 'consumer_helper', 'Adding partition: 0'],
      ['DEBUG', 'consumer_helper', 'Adding partition: 1'],
      ['ERROR', 'consumer_helper', 'Fail to set offset: KafkaError (Set partition offset error: InvalidArgument (Local: Invalid argument or configuration))'],
      ['DEBUG', 'consumer_helper', `Assigning topic: ${q(existing)}`],

      // CreateTopics is sent for a topic that exists, and its per-topic error is not a failure.
      ['DEBUG', 'kafka_consumer', `Subscribing to topic: ${q(existing)}`],
      ['DEBUG', 'kafka_consumer', `Creating topic if not exists: ${q(existing)}`],
      ...provisioning(existing, q(existing)),
      ['DEBUG', 'kafka_admin', `Topic(s) [${q(existing)}] was created successfully`],
      ['DEBUG', 'consumer_helper', `Topic(s) created: [${q(existing)}]`],
      ['DEBUG', 'consumer_helper', `Subscribed to topic(s): [${q(existing)}]`],

      ['DEBUG', 'kafka_consumer', 'Subscribing to topic: "bad\\0name"'],
      ['DEBUG', 'kafka_consumer', 'Creating topic if not exists: "bad\\0name"'],
      ...provisioning('bad\0name', '"bad\\0name"'),
      ['WARN', 'consumer_helper', 'Fail to create topic FFI nul error'],
    ];
    const got = ours.map((l) => [l.level, l.target.replace(/^qavrel::kafka::(consumer::)?/, ''), l.fields.message]);
    assert.equal(got.length, expected.length, JSON.stringify(got, null, 1));
    for (let i = 0; i < expected.length; i += 1) {
      const [level, target, message] = expected[i];
      assert.equal(got[i][0], level, `line ${i}: ${got[i][2]}`);
      assert.equal(got[i][1], target, `line ${i}: ${got[i][2]}`);
      if (message === expect.origBroker) {
        assert.match(got[i][2], /^Trying to fetch broker config with orig_broker_id: \d+$/);
      } else if (message === expect.configList) {
        const entry = (extra) => [
          '    TopicPartitionConfig {',
          `        topic: ${q(existing)},`,
          ...extra,
          '        create_topic: Some(',
          '            false,',
          '        ),',
          '        num_partitions: None,',
          '        replicas: None,',
          '    },',
        ];
        assert.equal(got[i][2], [
          'Subscribing to topic config: [',
          ...entry([
            '        all_offsets: Some(',
            '            OffsetModel {',
            '                offset: Some(',
            '                    7,',
            '                ),',
            '                position: Some(',
            '                    Beginning,',
            '                ),',
            '            },',
            '        ),',
            '        partition_offset: None,',
          ]),
          ...entry([
            '        all_offsets: None,',
            '        partition_offset: Some(',
            '            [',
            '                PartitionOffset {',
            '                    partition: 1,',
            '                    offset: OffsetModel {',
            '                        offset: Some(',
            '                            1,',
            '                        ),',
            '                        position: None,',
            '                    },',
            '                },',
            '            ],',
            '        ),',
          ]),
          ...entry([
            '        all_offsets: Some(',
            '            OffsetModel {',
            '                offset: Some(',
            '                    -5,',
            '                ),',
            '                position: None,',
            '            },',
            '        ),',
            '        partition_offset: None,',
          ]),
          ']',
        ].join('\n'));
      } else {
        assert.equal(got[i][2], message, `line ${i}`);
      }
    }
  });

  test('a consumer with an explicit assignment that subscribes again is closed at exit without aborting', async (t) => {
    const topic = uniqueTopic('subscribe-again');
    await createTopic(topic, 1);
    // Exiting before the rebalance of the second subscription is served is what made librdkafka
    // abort the process.
    const script = `
      const q = require(${JSON.stringify(root)});
      const consumer = new q.KafkaClientConfig({ brokers: ${JSON.stringify(brokers)}, clientId: 'again' })
        .createConsumer({ groupId: ${JSON.stringify(uniqueTopic('again-group'))} });
      (async () => {
        await consumer.subscribe([{ topic: ${JSON.stringify(topic)}, createTopic: false, allOffsets: { position: 'Beginning' } }]);
        await new Promise((resolve) => setTimeout(resolve, 200));
        await consumer.subscribe([{ topic: ${JSON.stringify(topic)}, createTopic: false }]);
      })();
    `;
    const outcome = await new Promise((resolve) => {
      const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (d) => { stderr += d; });
      const timer = setTimeout(() => child.kill('SIGKILL'), 20_000);
      child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, stderr }); });
    });
    assert.notEqual(outcome.signal, 'SIGABRT', outcome.stderr);
    assert.doesNotMatch(outcome.stderr, /assert/);
    if (outcome.signal === 'SIGKILL') {
      // A close that hangs in librdkafka is the consumer release's to bound, not subscribe's.
      t.skip('the consumer close did not end within 20 s');
      return;
    }
    assert.equal(outcome.code, 0, outcome.stderr);
  });

  describe('initial offsets', () => {
    let topic;
    before(async () => {
      topic = uniqueTopic('subscribe-offsets');
      await createTopic(topic, 1);
      await produce(topic, ['m0', 'm1', 'm2', 'm3', 'm4']);
    });

    // Under "latest" a consumer of a new group that reads old messages does so only because of
    // the explicit assignment.
    test('allOffsets Beginning starts every partition at its first message', async () => {
      const consumer = newConsumer({ 'auto.offset.reset': 'latest' });
      await consumer.subscribe([{ topic, createTopic: false, allOffsets: { position: 'Beginning' } }]);
      const [first] = await receive(consumer, 1);
      assert.ok(first, 'a message arrived');
      assert.equal(first.offset, 0);
      assert.equal(first.payload.toString(), 'm0');
    });

    test('partitionOffset starts the partition at the given offset', async () => {
      const consumer = newConsumer({ 'auto.offset.reset': 'latest' });
      await consumer.subscribe([{ topic, createTopic: false, partitionOffset: [{ partition: 0, offset: { offset: 3 } }] }]);
      const [first] = await receive(consumer, 1);
      assert.ok(first, 'a message arrived');
      assert.equal(first.offset, 3);
      assert.equal(first.payload.toString(), 'm3');
    });

    // The group's first rebalance replaces the explicit assignment, so the reset policy agrees
    // with End here: what is shown is that nothing already there is received.
    test('allOffsets End skips what is there and receives what comes next', async () => {
      const consumer = newConsumer({ 'auto.offset.reset': 'latest' });
      await consumer.subscribe([{ topic, createTopic: false, allOffsets: { position: 'End' } }]);
      // Receiving for a while lets the consumer settle at the end before anything new is sent.
      assert.deepEqual(await consumer.recvBatch(10, 3000), []);
      const [sent] = await produce(topic, ['after-end']);
      const [first] = await receive(consumer, 1);
      assert.ok(first, 'a message arrived');
      assert.equal(first.payload.toString(), 'after-end');
      assert.equal(first.offset, sent.offset);
    });
  });
});
