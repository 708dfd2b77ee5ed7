'use strict';

// The test broker itself, proven with a client we did not write: if these fail, look at the
// broker (scripts/kafka.sh) before looking at our client.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const broker = require('./helpers/broker');

const listeners = [
  { name: 'PLAINTEXT', sasl: false, address: () => broker.brokers, extra: [] },
  { name: 'SASL_PLAINTEXT', sasl: true, address: () => broker.saslBrokers, extra: broker.kcatSaslArgs },
];

// %K and %S print the byte lengths, so a stray byte shows even where the text looks the same.
const format = 'key(%K)=%k\\nheaders=%h\\npayload(%S)=%s\\n--\\n';

describe('test broker through kcat', () => {
  for (const listener of listeners) {
    test(`a keyed message with headers goes round over ${listener.name}`, async (t) => {
      if (!broker.requireBroker(t, { sasl: listener.sasl })) return;
      const topic = broker.uniqueTopic('smoke');
      await broker.createTopic(topic);
      const address = ['-b', listener.address(), ...listener.extra];
      const key = 'key-ö';
      const payload = 'payload with spaces, ünïcode ✓ and\ttab';

      await broker.kcat(
        ['-P', ...address, '-t', topic, '-k', key,
          '-H', 'h1=v1', '-H', 'h2=value two', '-H', 'h1=again'],
        { input: payload },
      );
      const { stdout } = await broker.kcat(
        ['-C', '-q', '-e', '-o', 'beginning', ...address, '-t', topic, '-f', format],
      );

      assert.equal(
        stdout.toString('utf8'),
        `key(${Buffer.byteLength(key)})=${key}\n` +
          'headers=h1=v1,h2=value two,h1=again\n' +
          `payload(${Buffer.byteLength(payload)})=${payload}\n--\n`,
      );
    });
  }

  test('the SASL listener turns away a wrong password', async (t) => {
    if (!broker.requireBroker(t, { sasl: true })) return;
    const wrong = broker.kcatSaslArgs.map((arg) =>
      arg.startsWith('sasl.password=') ? 'sasl.password=not-the-password' : arg);
    await assert.rejects(
      broker.kcat(['-L', '-m', '3', '-b', broker.saslBrokers, ...wrong]),
      (error) => /Authentication failed/.test(error.stderr),
    );
  });

  test('a topic nobody created does not spring into being', async (t) => {
    if (!broker.requireBroker(t)) return;
    const topic = broker.uniqueTopic('smoke-absent');
    await assert.rejects(broker.kcat(
      ['-P', '-b', broker.brokers, '-t', topic, '-X', 'message.timeout.ms=3000'],
      { input: 'x' },
    ));
    const { stdout } = await broker.kcat(['-L', '-J', '-m', '5', '-b', broker.brokers, '-t', topic]);
    const [listed] = JSON.parse(stdout.toString('utf8')).topics;
    assert.equal(listed.topic, topic);
    assert.equal(listed.error, 'Broker: Unknown topic or partition');
  });
});
