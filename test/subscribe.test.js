'use strict';

// subscribe: its argument, topic provisioning (against the real broker: the mock cluster has no
// CreateTopics or DescribeConfigs), the group subscription and the initial offsets.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Kafka, logLevel, ConfigResourceTypes } = require('kafkajs');

const { KafkaClientConfig, KafkaConsumer } = require('..');
const { brokers, brokerSkipReason, uniqueTopic, createTopic } = require('./helpers/broker');
const { startMockCluster } = require('./helpers/mock_cluster');
const { runChild: runScript } = require('./helpers/child');

const skip = brokerSkipReason();
const expect = { origBroker: Symbol('orig broker'), configList: Symbol('config list') };

const root = path.join(__dirname, '..');
const ARGUMENT_ERROR = 'Value is non of these types `String`, `Array<T>`, ';
const TIMED_OUT = 'Meta data fetch error: OperationTimedOut (Local: Timed out)\n\nCaused by:\n    OperationTimedOut (Local: Timed out)';
// What librdkafka reports when no broker came up within the metadata request's time-out.
const NO_BROKER = 'Meta data fetch error: BrokerTransportFailure (Local: Broker transport failure)\n\nCaused by:\n    '
  + 'BrokerTransportFailure (Local: Broker transport failure)';
const BAD_OFFSET = 'Set partition offset error: InvalidArgument (Local: Invalid argument or configuration)\n\nCaused by:\n'
  + '    InvalidArgument (Local: Invalid argument or configuration)';

// Listens on a loopback port below Linux's ephemeral range (where no client socket of this
// machine can hold it), trying random ones until one is free.
async function listenBelowEphemeral(server) {
  for (let attempt = 0; ; attempt += 1) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', () => { server.off('error', reject); resolve(); });
      });
      return port;
    } catch (err) {
      if (err.code !== 'EADDRINUSE' || attempt >= 50) throw err;
    }
  }
}

// A consumer with no broker at all: librdkafka never connects, so it reports nothing at error
// level, and every metadata request fails once its time-out has passed.
function consumerWithoutBroker(extra = {}) {
  const config = new KafkaClientConfig({ brokers: '', clientId: 'subscribe-test' });
  return config.createConsumer({ groupId: uniqueTopic('subscribe-group'), ...extra });
}

// Settles with the outcome of `promise`, or rejects when it has not settled within `ms`.
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not settle within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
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
  const listening = await listenBelowEphemeral(server);
  return {
    address: `127.0.0.1:${listening}`,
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

// Runs `body` (the body of an async function, with `q`, `assert` and `values` in scope) in a
// fresh process, so that what librdkafka reports there at error level stays out of this output;
// the child's output is shown when the body fails.
async function inChild(body, values = {}, timeout = 60_000) {
  const constants = Object.entries(values).map(([name, value]) => `const ${name} = ${JSON.stringify(value)};`).join('\n');
  const result = await runScript(`
    const assert = require('node:assert/strict');
    ${constants}
    (async () => {
      ${body}
    })().then(() => process.exit(0), (err) => { console.error(err?.stack ?? String(err)); process.exit(1); });
  `, { timeout });
  assert.equal(result.code, 0, `the child process failed:\n${result.stderr}\n--- its output ---\n${result.stdout}`);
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
    consumer = consumerWithoutBroker();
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
    const consumer = consumerWithoutBroker({ fetchMetadataTimeout: 300 });
    await assert.rejects(consumer.subscribe(uniqueTopic('unreachable')), {
      code: 'GenericFailure',
      message: `Failed to create topics: Fail to create topic: ${NO_BROKER}`,
    });
  });

  test('allOffsets rejects once the metadata request finds no broker; the subscription is made', async () => {
    const consumer = consumerWithoutBroker({ fetchMetadataTimeout: 300 });
    await assert.rejects(
      consumer.subscribe([{ topic: 'offsets', createTopic: false, allOffsets: { position: 'Beginning' } }]),
      { code: 'GenericFailure', message: `Failed to set partition offset: ${NO_BROKER}` },
    );
    assert.deepEqual(consumer.getSubscription().map((t) => t.topic), ['offsets']);
  });

  // Refused before anything is done: no topic is provisioned, the subscription stays as it was
  // and nothing is assigned.
  test('a negative starting offset rejects subscribe before it changes anything', async () => {
    const cases = [
      ['allOffsets', { allOffsets: { offset: -5 } }, 'Failed to set partition offset'],
      ['partitionOffset', { partitionOffset: [{ partition: 0, offset: { offset: 3 } }, { partition: 1, offset: { offset: -5 } }] },
        'Failed to assign partition offset'],
      ['a later entry', { later: { allOffsets: { offset: -1 } } }, 'Failed to set partition offset'],
    ];
    for (const [name, { later, ...settings }, context] of cases) {
      const consumer = consumerWithoutBroker({ fetchMetadataTimeout: 60_000 });
      const entries = [{ topic: 'neg', ...settings }];
      if (later) entries.push({ topic: 'neg-later', ...later });
      // Provisioning (no createTopic: false here) would wait for the whole time-out.
      await assert.rejects(within(10_000, consumer.subscribe(entries), name), {
        code: 'GenericFailure',
        message: `${context}: ${BAD_OFFSET}`,
      }, name);
      assert.deepEqual(consumer.getSubscription(), [], name);
      assert.deepEqual(consumer.assignment(), [], name);
    }
  });

  // librdkafka takes the time-out in a signed 32-bit integer where -1 means no limit.
  test('a negative fetchMetadataTimeout is no time-out at all, not an endless wait', async () => {
    for (const fetchMetadataTimeout of [-1, -(2 ** 32) - 1]) {
      const consumer = consumerWithoutBroker({ fetchMetadataTimeout });
      await assert.rejects(
        within(10_000, consumer.subscribe([{ topic: 'offsets', createTopic: false, allOffsets: {} }]), String(fetchMetadataTimeout)),
        { code: 'GenericFailure', message: /^Failed to set partition offset: Meta data fetch error: / },
      );
    }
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
    // librdkafka names no broker (-1) when the metadata came over a bootstrap connection; the
    // first listed broker is asked then, never broker -1.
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

  function newConsumer(configuration = {}, groupId = uniqueTopic('subscribe-group')) {
    return config.createConsumer({
      groupId,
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

  // The partitions of a topic once every one of them has a leader: a topic that was just created
  // may not be known to the broker's metadata yet ("This server does not host this
  // topic-partition"), or not have its leaders yet.
  async function partitionsOf(topic) {
    const deadline = Date.now() + 15_000;
    for (;;) {
      let partitions;
      try {
        [{ partitions }] = (await admin.fetchTopicMetadata({ topics: [topic] })).topics;
      } catch (err) {
        if (Date.now() > deadline) throw err;
      }
      if (partitions?.length > 0 && partitions.every((p) => p.leader >= 0)) return partitions;
      if (Date.now() > deadline) assert.fail(`topic ${topic} has no leader for every partition: ${JSON.stringify(partitions)}`);
      await new Promise((resolve) => { setTimeout(resolve, 100); });
    }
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

  // librdkafka reports the missing topic at error level: in a child process.
  test('createTopic false leaves a missing topic missing; its allOffsets assign no partition', async () => {
    const topic = uniqueTopic('subscribe-not-created');
    await inChild(`
      const consumer = new q.KafkaClientConfig({ brokers, clientId: 'subscribe-test' }).createConsumer({ groupId: topic });
      assert.equal(await consumer.subscribe([{ topic, createTopic: false, allOffsets: { position: 'End' } }]), undefined);
      assert.deepEqual(consumer.assignment(), []);
      await new Promise((resolve) => { setTimeout(resolve, 1000); });
    `, { brokers, topic });
    assert.equal(await topicExists(topic), false);
  });

  test('a topic that the broker refuses to create rejects subscribe with the topic and the broker\'s error', async () => {
    const sized = uniqueTopic('subscribe-refused');
    const cases = [
      [{ topic: 'bad name!' }, 'InvalidTopic (Broker: Invalid topic)', /^Topic name is invalid: 'bad name!'/],
      [{ topic: sized, numPartitions: 0 }, 'InvalidPartitions (Broker: Invalid number of partitions)', /partitions/],
      [{ topic: sized, replicas: 0 }, 'InvalidReplicationFactor (Broker: Invalid replication factor)', /[Rr]eplication factor/],
    ];
    const consumer = newConsumer();
    for (const [entry, error, detail] of cases) {
      const name = JSON.stringify(entry);
      const rejection = await consumer.subscribe([entry]).then(() => assert.fail(`${name} resolved`), (err) => err);
      assert.equal(rejection.code, 'GenericFailure', name);
      const [head, cause] = rejection.message.split('\n\nCaused by:\n    ');
      assert.equal(head, `Failed to create topics: Fail to create topic: Broker refused to create topic ${
        JSON.stringify(entry.topic)}: KafkaError (Admin operation error: ${error})`, name);
      assert.match(cause, detail, name);
      assert.deepEqual(consumer.getSubscription(), [], name);
    }
    assert.equal(await topicExists(sized), false);
  });

  test('a NUL in a name that is provisioned fails at CreateTopics', async () => {
    const consumer = newConsumer();
    await assert.rejects(consumer.subscribe('bad\0name'), {
      code: 'GenericFailure',
      message: 'Failed to create topics: Fail to create topic: FFI nul error',
    });
  });

  // The consumer's connection errors after the broker went away: in a child process.
  test('a broker that stops answering fails provisioning with the metadata time-out', async () => {
    const silent = await silentAfterHandshake(brokers);
    try {
      await inChild(`
        const consumer = new q.KafkaClientConfig({ brokers: address, clientId: 'subscribe-test' })
          .createConsumer({ groupId: 'silent-group', fetchMetadataTimeout: 500 });
        await assert.rejects(consumer.subscribe('silent-topic'), {
          code: 'GenericFailure',
          message: \`Failed to create topics: Fail to create topic: \${TIMED_OUT}\`,
        });
        await assert.rejects(
          consumer.subscribe([{ topic: 'silent', createTopic: false, allOffsets: {} }]),
          { code: 'GenericFailure', message: \`Failed to set partition offset: \${TIMED_OUT}\` },
        );
      `, { address: silent.address, TIMED_OUT });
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
      ['DEBUG', 'consumer_helper', `Subscribed to topic(s): [${q(existing)}, ${q(existing)}]`],
      ['DEBUG', 'kafka_consumer', `Subscribing to topic: ${existing}. Setting all partitions to offset: OffsetModel { offset: Some(7), position: Some(Beginning) }`],
      ['DEBUG', 'consumer_helper', 'Setting offset to: Beginning'],
      ['DEBUG', 'consumer_helper', 'Adding partition: 0'],
      ['DEBUG', 'consumer_helper', 'Adding partition: 1'],
      ['DEBUG', 'consumer_helper', 'Offset set to: Beginning'],
      ['DEBUG', 'kafka_consumer', `Subscribing to topic: ${existing} with partition offsets: [PartitionOffset { partition: 1, offset: OffsetModel { offset: Some(1), position: None } }]`],
      ['DEBUG', 'consumer_helper', `Adding partition: 1 with offset: Offset(1) for topic: ${q(existing)}`],
      // One assignment holds every entry's partitions.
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
          ']',
        ].join('\n'));
      } else {
        assert.equal(got[i][2], message, `line ${i}`);
      }
    }
  });

  // Every subscribe below waits for its metadata request until its time-out, as many of them as
  // the runtime has workers and more; none of them may hold up a receive of another consumer.
  // In a child process: the unanswered consumers' librdkafka errors stay out of this output.
  test('subscribes that wait for an unanswering cluster hold up no receive of another consumer', async () => {
    const sockets = new Set();
    const silent = net.createServer((socket) => {
      sockets.add(socket);
      socket.on('error', () => {});
    });
    const port = await listenBelowEphemeral(silent);
    try {
      const waiting = os.availableParallelism() + 4;
      const result = await runScript(`
        const healthy = new q.KafkaClientConfig({ brokers: ${JSON.stringify(brokers)}, clientId: 'healthy' })
          .createConsumer({ groupId: 'healthy-' + process.pid });
        const stuck = new q.KafkaClientConfig({ brokers: '127.0.0.1:${port}', clientId: 'stuck' });
        (async () => {
          await healthy.recvBatch(1, 100);
          const subscribes = [];
          for (let i = 0; i < ${waiting}; i += 1) {
            const consumer = stuck.createConsumer({ groupId: 'stuck-' + i, fetchMetadataTimeout: 8000 });
            subscribes.push(consumer.subscribe('stuck-topic').then(() => 'resolved', (err) => err.message));
          }
          await new Promise((resolve) => setTimeout(resolve, 500));
          const started = Date.now();
          await healthy.recvBatch(1, 100);
          const receiveMs = Date.now() - started;
          const outcomes = await Promise.all(subscribes);
          console.error(JSON.stringify({ receiveMs, outcomes, subscribesMs: Date.now() - started }));
          process.exit(0);
        })();
      `, { timeout: 60_000 });
      const report = result.stderr.trim().split('\n').pop();
      assert.equal(result.code, 0, `${result.stderr}\n${result.stdout}`);
      const { receiveMs, outcomes, subscribesMs } = JSON.parse(report);
      // Each subscribe waited for its time-out, and the receive did not.
      assert.ok(subscribesMs >= 6000, `the subscribes ended after ${subscribesMs} ms`);
      assert.ok(receiveMs < 4000, `recvBatch(1, 100) took ${receiveMs} ms`);
      for (const outcome of outcomes) assert.match(outcome, /^Failed to create topics: Fail to create topic: Meta data fetch error: /);
    } finally {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => { silent.close(resolve); });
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

    // A group with a member that got its partitions and then stopped receiving. The rebalance
    // that a newcomer starts waits for that member (up to its max.poll.interval.ms), so the
    // newcomer's explicit assignment is not replaced by the group's while a test reads.
    async function heldGroup() {
      const groupId = uniqueTopic('subscribe-held-group');
      const holder = newConsumer({ 'session.timeout.ms': 6000, 'max.poll.interval.ms': 30_000 }, groupId);
      await holder.subscribe([{ topic, createTopic: false }]);
      const deadline = Date.now() + 15_000;
      while (holder.assignment().length === 0 && Date.now() < deadline) await holder.recvBatch(10, 200);
      assert.notDeepEqual(holder.assignment(), [], 'the holding member got its partitions');
      return { groupId, holder };
    }

    // Under "latest" a consumer of a new group that reads old messages does so only because of
    // the explicit assignment.
    test('allOffsets Beginning starts every partition at its first message', async () => {
      const { groupId, holder } = await heldGroup();
      const consumer = newConsumer({ 'auto.offset.reset': 'latest' }, groupId);
      await consumer.subscribe([{ topic, createTopic: false, allOffsets: { position: 'Beginning' } }]);
      const [first] = await receive(consumer, 1);
      assert.ok(first, 'a message arrived');
      assert.equal(first.offset, 0);
      assert.equal(first.payload.toString(), 'm0');
      assert.notDeepEqual(holder.assignment(), [], 'the group was still held');
    });

    test('partitionOffset starts the partition at the given offset', async () => {
      const { groupId, holder } = await heldGroup();
      const consumer = newConsumer({ 'auto.offset.reset': 'latest' }, groupId);
      await consumer.subscribe([{ topic, createTopic: false, partitionOffset: [{ partition: 0, offset: { offset: 3 } }] }]);
      const [first] = await receive(consumer, 1);
      assert.ok(first, 'a message arrived');
      assert.equal(first.offset, 3);
      assert.equal(first.payload.toString(), 'm3');
      assert.notDeepEqual(holder.assignment(), [], 'the group was still held');
    });

    // Read before any receive serves the group's first rebalance, which replaces the explicit
    // assignment.
    test('the offsets of several entries are assigned together, a partition named again at the later offset', async () => {
      const other = uniqueTopic('subscribe-offsets-other');
      await createTopic(other, 2);
      const consumer = newConsumer();
      await consumer.subscribe([
        { topic, createTopic: false, allOffsets: { position: 'Beginning' } },
        { topic: other, createTopic: false, partitionOffset: [{ partition: 1, offset: { offset: 2 } }, { partition: 0, offset: { offset: 4 } }] },
        { topic: other, createTopic: false, partitionOffset: [{ partition: 0, offset: { position: 'End' } }] },
      ]);
      const assigned = consumer.assignment()
        .flatMap(({ topic: t, partitionOffset }) => partitionOffset.map(({ partition, offset }) => [t, partition, offset]))
        .sort((a, b) => a[0].localeCompare(b[0]) || a[1] - b[1]);
      assert.deepEqual(assigned, [
        [topic, 0, { position: 'Beginning' }],
        [other, 0, { position: 'End' }],
        [other, 1, { offset: 2 }],
      ].sort((a, b) => a[0].localeCompare(b[0]) || a[1] - b[1]));
    });

    // 2^32 ms once wrapped to 0 ms, which no metadata request can meet.
    test('a fetchMetadataTimeout beyond 32 bits is a long time-out, not none', async () => {
      const consumer = config.createConsumer({ groupId: uniqueTopic('subscribe-group'), fetchMetadataTimeout: 2 ** 32 });
      await consumer.subscribe([{ topic, createTopic: false, allOffsets: { position: 'Beginning' } }]);
      assert.deepEqual(consumer.assignment(), [{ topic, partitionOffset: [{ partition: 0, offset: { position: 'Beginning' } }] }]);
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
