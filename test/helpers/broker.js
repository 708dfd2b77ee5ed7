'use strict';

// Where the test broker is and how to talk to it. `npm test` (scripts/test.sh) starts a broker and
// sets KAFKA_BROKERS / KAFKA_SASL_BROKERS; the SASL credentials come from the environment or else
// from test/kafka-test.env, so a suite run by hand against a running broker needs only
// KAFKA_BROKERS (and KAFKA_SASL_BROKERS for SASL).

const { execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');

function readSettings(file) {
  const settings = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const match = /^([A-Za-z_][A-Za-z0-9_]*)=(.*)$/.exec(line.trim());
    if (match) settings[match[1]] = match[2];
  }
  return settings;
}

const fileSettings = readSettings(path.join(root, 'test', 'kafka-test.env'));
const setting = (name) => process.env[name] || fileSettings[name];

const brokers = process.env.KAFKA_BROKERS || undefined;
const saslBrokers = process.env.KAFKA_SASL_BROKERS || undefined;
const saslMechanism = setting('QAVREL_TEST_SASL_MECHANISM') || 'PLAIN';
const saslUsername = setting('QAVREL_TEST_SASL_USERNAME');
const saslPassword = setting('QAVREL_TEST_SASL_PASSWORD');
const inCi = process.env.CI === 'true' || process.env.CI === '1';

/** librdkafka-style settings that reach `saslBrokers`. */
const saslConfig = Object.freeze({
  'security.protocol': 'SASL_PLAINTEXT',
  'sasl.mechanisms': saslMechanism,
  'sasl.username': saslUsername,
  'sasl.password': saslPassword,
});

/** The same settings as kcat arguments. */
const kcatSaslArgs = Object.freeze(
  Object.entries(saslConfig).flatMap(([key, value]) => ['-X', `${key}=${value}`]),
);

/**
 * Why a broker suite cannot run here, or false when it can. In CI a missing broker is a fault of
 * the run, so this throws instead of letting the suite pass as skipped. Fits
 * `describe(name, { skip: brokerSkipReason() }, ...)`.
 */
function brokerSkipReason({ sasl = false } = {}) {
  const variable = sasl ? 'KAFKA_SASL_BROKERS' : 'KAFKA_BROKERS';
  if (process.env[variable]) return false;
  if (inCi) {
    throw new Error(`${variable} is not set in CI: the test broker must run (npm test starts it)`);
  }
  return `${variable} is not set: no test broker (npm test starts one)`;
}

/**
 * For a test body: true when the broker is there; otherwise marks the test skipped and returns
 * false (outside CI) or throws (in CI).
 *   test('...', (t) => { if (!requireBroker(t)) return; ... })
 */
function requireBroker(t, options) {
  const reason = brokerSkipReason(options);
  if (!reason) return true;
  t.skip(reason);
  return false;
}

let topicCounter = 0;

/** A topic name no other test, suite or run on this broker uses. */
function uniqueTopic(prefix = 'qavrel-test') {
  const safe = String(prefix).replace(/[^A-Za-z0-9._-]/g, '-');
  topicCounter += 1;
  return `${safe}-${process.pid}-${topicCounter}-${crypto.randomBytes(4).toString('hex')}`;
}

/**
 * Creates a topic on `brokers` (the broker does not create topics on first use) and waits until
 * its partitions have leaders. Goes through kafkajs' admin client: a JVM-based tool
 * (`scripts/kafka.sh create-topic`) would cost a second or two per topic.
 */
async function createTopic(name, partitions = 1) {
  if (!brokers) throw new Error('KAFKA_BROKERS is not set');
  const { Kafka, logLevel } = require('kafkajs');
  const admin = new Kafka({
    clientId: 'qavrel-test-helper',
    brokers: brokers.split(','),
    logLevel: logLevel.NOTHING,
  }).admin();
  await admin.connect();
  try {
    const created = await admin.createTopics({
      topics: [{ topic: name, numPartitions: partitions, replicationFactor: 1 }],
      waitForLeaders: true,
      timeout: 30_000,
    });
    if (!created) throw new Error(`topic ${name} exists already`);
  } finally {
    await admin.disconnect();
  }
}

/** Runs kcat with the given arguments and optional stdin; resolves with stdout as a Buffer. */
function kcat(args, { input, timeout = 30_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = execFile(
      'kcat',
      args,
      { timeout, encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 },
      (error, stdout, stderr) => {
        if (error) {
          error.message += `\n${stderr}`;
          error.stdout = stdout;
          error.stderr = stderr.toString();
          reject(error);
        } else {
          resolve({ stdout, stderr: stderr.toString() });
        }
      },
    );
    child.stdin.end(input ?? '');
  });
}

module.exports = {
  brokers,
  saslBrokers,
  saslMechanism,
  saslUsername,
  saslPassword,
  saslConfig,
  kcatSaslArgs,
  inCi,
  brokerSkipReason,
  requireBroker,
  uniqueTopic,
  createTopic,
  kcat,
};
