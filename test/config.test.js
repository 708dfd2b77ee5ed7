'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { KafkaClientConfig } = require('..');

const base = { brokers: '127.0.0.1:9092', clientId: 'config-test' };

function throwsWith(fn, code, message) {
  assert.throws(fn, (err) => {
    assert.ok(err instanceof Error);
    assert.equal(err.code, code);
    if (message instanceof RegExp) assert.match(err.message, message);
    else assert.equal(err.message, message);
    return true;
  });
}

test('KafkaConfiguration reading failures', () => {
  const cases = [
    [{ brokers: 'b' }, 'InvalidArg', 'Missing field `clientId`'],
    [{ clientId: 'c' }, 'InvalidArg', 'Missing field `brokers`'],
    [{ brokers: undefined, clientId: 'c' }, 'InvalidArg', 'Missing field `brokers`'],
    [{ brokers: 9092, clientId: 'c' }, 'StringExpected', /9092.* on KafkaConfiguration\.brokers$/],
    [{ brokers: null, clientId: 'c' }, 'StringExpected', / on KafkaConfiguration\.brokers$/],
    [{ ...base, clientId: { a: 1 } }, 'StringExpected', /Object \{"a":1\}.* on KafkaConfiguration\.clientId$/],
    [{ ...base, securityProtocol: 'ssl' }, 'InvalidArg',
      'value `"ssl"` does not match any variant of enum `SecurityProtocol` on KafkaConfiguration.securityProtocol'],
    [{ ...base, securityProtocol: 'a"b' }, 'InvalidArg',
      'value `"a\\"b"` does not match any variant of enum `SecurityProtocol` on KafkaConfiguration.securityProtocol'],
    [{ ...base, securityProtocol: 7 }, 'StringExpected',
      /^Failed to convert napi value into enum `SecurityProtocol`\. StringExpected, .*7.* on KafkaConfiguration\.securityProtocol$/],
    [{ ...base, logLevel: true }, 'StringExpected', /true.* on KafkaConfiguration\.logLevel$/],
    [{ ...base, brokerAddressFamily: 4n }, 'StringExpected', /4n.* on KafkaConfiguration\.brokerAddressFamily$/],
    [{ ...base, configuration: 5 }, 'ObjectExpected',
      'Failed to get property names of given object on KafkaConfiguration.configuration'],
    [{ ...base, configuration: { a: [1, undefined] } }, 'InvalidArg', /Undefined.* on KafkaConfiguration\.configuration$/],
    [{ ...base, configuration: { a: NaN } }, 'InvalidArg', /NaN.* on KafkaConfiguration\.configuration$/],
    [{ ...base, configuration: { a: Infinity } }, 'InvalidArg', / on KafkaConfiguration\.configuration$/],
    [{ ...base, configuration: { a: Symbol('s') } }, 'InvalidArg', /Symbol.* on KafkaConfiguration\.configuration$/],
    [{ ...base, configuration: { a: () => 1 } }, 'InvalidArg', /Function.* on KafkaConfiguration\.configuration$/],
  ];
  for (const [record, code, message] of cases) {
    throwsWith(() => new KafkaClientConfig(record), code, message);
  }
});

test('an undefined or null record raises the host TypeError', () => {
  for (const arg of [undefined, null]) {
    assert.throws(() => new KafkaClientConfig(arg), TypeError);
  }
  assert.throws(() => new KafkaClientConfig({ ...base, configuration: null }), TypeError);
});

test('the configuration getter reports what was given, without defaults', () => {
  const config = new KafkaClientConfig(base);
  assert.deepEqual(config.configuration, base);
  assert.deepEqual(Object.keys(config.configuration), ['brokers', 'clientId']);

  const full = {
    brokers: 'b:1', clientId: 'c', securityProtocol: 'SaslSsl', configuration: { 'linger.ms': 5 },
    logLevel: 'error', brokerAddressFamily: 'v6',
  };
  const c2 = new KafkaClientConfig({ ...full, extra: 'ignored' });
  assert.deepEqual(c2.configuration, full);
  assert.deepEqual(Object.keys(c2.configuration), Object.keys(full));

  const a = c2.configuration;
  a.brokers = 'changed';
  a.configuration['linger.ms'] = 99;
  assert.notEqual(c2.configuration, a);
  assert.deepEqual(c2.configuration, full);
});

test('configuration values round-trip as JSON values', () => {
  const cases = [
    [5000, 5000], [-1, -1], [1.5, 1.5], [5000000000, 5000000000], [-3000000000, -3000000000],
    [-0, 0], [2n ** 64n, '18446744073709551616'], [2n ** 64n - 1n, 2n ** 64n - 1n], [10n, 10],
    [-(2n ** 63n), -(2n ** 63n)], [-(2n ** 63n) - 1n, '-9223372036854775809'],
    [1n - 2n ** 64n, '-18446744073709551615'], [0n, 0],
    [9007199254740993n, 9007199254740993n], ['text', 'text'], [true, true], [null, null],
    [{ b: 1, a: undefined, c: [true, null] }, { b: 1, c: [true, null] }],
    [[1, 'a', null], [1, 'a', null]],
  ];
  for (const [given, expected] of cases) {
    const config = new KafkaClientConfig({ ...base, configuration: { v: given, skipped: undefined } });
    assert.deepEqual(config.configuration.configuration, { v: expected }, String(given));
  }
  const nested = new KafkaClientConfig({ ...base, configuration: { o: { z: 1, a: 2, m: { y: 1, b: 2 } } } });
  assert.deepEqual(Object.keys(nested.configuration.configuration.o), ['a', 'm', 'z']);
  assert.deepEqual(Object.keys(nested.configuration.configuration.o.m), ['b', 'y']);
});

test('a number beyond 2^53 comes back as a BigInt only when it was an integer', () => {
  const config = new KafkaClientConfig({ ...base, configuration: { big: 9007199254740992n, f: 9007199254740992 } });
  assert.equal(config.configuration.configuration.big, 9007199254740992n);
  assert.equal(config.configuration.configuration.f, 9007199254740992);
});

test('properties are not judged until a client is created', () => {
  const config = new KafkaClientConfig({ ...base, configuration: { 'no.such.property': 5000000000 } });
  assert.equal(config.configuration.configuration['no.such.property'], 5000000000);
  assert.throws(() => config.createProducer({}), (err) => {
    assert.equal(err.code, 'GenericFailure');
    assert.match(err.message,
      /^GenericFailure, Failed to create producer: Client config error: .*no\.such\.property 5000000000\.0$/);
    return true;
  });
});

test('ConsumerConfiguration and ProducerConfiguration reading failures', () => {
  const config = new KafkaClientConfig(base);
  const cases = [
    ['createConsumer', {}, 'InvalidArg', 'Missing field `groupId`'],
    ['createConsumer', { groupId: 1 }, 'StringExpected', / on ConsumerConfiguration\.groupId$/],
    ['createConsumer', { groupId: 'g', enableAutoCommit: 'yes' }, 'BooleanExpected',
      / on ConsumerConfiguration\.enableAutoCommit$/],
    ['createConsumer', { groupId: 'g', fetchMetadataTimeout: 5n }, 'NumberExpected',
      / on ConsumerConfiguration\.fetchMetadataTimeout$/],
    ['createConsumer', { groupId: 'g', configuration: 1 }, 'ObjectExpected',
      'Failed to get property names of given object on ConsumerConfiguration.configuration'],
    ['createProducer', { queueTimeout: '5' }, 'NumberExpected', / on ProducerConfiguration\.queueTimeout$/],
    ['createProducer', { queueTimeout: null }, 'NumberExpected', / on ProducerConfiguration\.queueTimeout$/],
    ['createProducer', { autoFlush: 1 }, 'BooleanExpected', / on ProducerConfiguration\.autoFlush$/],
    ['createProducer', { configuration: { x: undefined, y: Symbol('y') } }, 'InvalidArg',
      / on ProducerConfiguration\.configuration$/],
    ['createProducer', { queueTimeout: -1 }, 'GenericFailure',
      'GenericFailure, out of range integral type conversion attempted'],
  ];
  for (const [method, record, code, message] of cases) {
    throwsWith(() => config[method](record), code, message);
  }
});

test('property names holding a NUL are kept whole', () => {
  const given = { a: 'A', 'a\u0000b': 'x', o: { 'p\u0000q': 1, p: 2 }, l: [{ 'k\u0000': null }] };
  const config = new KafkaClientConfig({ ...base, configuration: given });
  assert.deepEqual(config.configuration.configuration, given);
  assert.deepEqual(Object.keys(config.configuration.configuration.o), ['p', 'p\u0000q']);
  // librdkafka takes names as C strings: such a name can never reach it intact.
  const withNul = new KafkaClientConfig({ ...base, configuration: { 'client.id\u0000x': 'x' } });
  throwsWith(() => withNul.createProducer({}), 'GenericFailure', /FFI nul error$/);
  const plain = new KafkaClientConfig(base);
  throwsWith(() => plain.createProducer({ configuration: { 'linger.ms\u0000x': 5 } }), 'GenericFailure',
    /FFI nul error$/);
});

test('configuration values nested too deep, in a cycle or too large are refused', () => {
  const nest = (depth, wrap) => { let v = 1; for (let i = 0; i < depth; i++) v = wrap(v); return v; };
  const inArrays = (depth) => nest(depth, (v) => [v]);
  const inObjects = (depth) => nest(depth, (v) => ({ v }));
  const selfObject = {}; selfObject.self = selfObject;
  const selfArray = []; selfArray.push(1, selfArray);
  const outer = { inner: { list: [] } }; outer.inner.list.push({ back: outer });
  // Each tuple: value, the failure's text or null when the value is accepted.
  const cases = [
    [selfObject, /cycle/],
    [selfArray, /cycle/],
    [outer, /cycle/],
    [inArrays(50000), /deeper than 64 levels/],
    [inObjects(50000), /deeper than 64 levels/],
    [inArrays(65), /deeper than 64 levels/],
    [inObjects(64), null],
    [inArrays(64), null],
  ];
  const shared = { x: 1 };
  cases.push([{ a: shared, b: [shared, shared] }, null]); // one object reached twice is no cycle
  // Sharing without a cycle: 21 lines of JavaScript, four million values to build.
  cases.push([nest(21, (v) => [v, v]), /more than 1000000 arrays, objects and values/]);
  cases.push([Array.from({ length: 100000 }, (_, i) => ({ i })), null]);
  const config = new KafkaClientConfig(base);
  for (const [value, message] of cases) {
    const record = { ...base, configuration: { v: value } };
    if (message === null) {
      const accepted = new KafkaClientConfig(record);
      assert.deepEqual(accepted.configuration.configuration.v, value);
      continue;
    }
    const suffix = (name) => new RegExp(`${message.source}.* on ${name}\\.configuration$`);
    throwsWith(() => new KafkaClientConfig(record), 'InvalidArg', suffix('KafkaConfiguration'));
    throwsWith(() => config.createProducer({ configuration: { v: value } }), 'InvalidArg',
      suffix('ProducerConfiguration'));
    throwsWith(() => config.createConsumer({ groupId: 'g', configuration: { v: value } }), 'InvalidArg',
      suffix('ConsumerConfiguration'));
  }
});

test('a refused property whose name looks secret does not show its value', () => {
  const config = new KafkaClientConfig(base);
  for (const name of ['sasl.passwd', 'my.API_KEY', 'ssl.key', 'x.Secret.y', 'app.PassWord']) {
    throwsWith(() => config.createProducer({ configuration: { [name]: 'S3CRET' } }), 'GenericFailure',
      new RegExp(`Client config error: .* ${name.replace(/\./g, '\\.')} \\[redacted\\]$`));
  }
  throwsWith(() => config.createProducer({ configuration: { 'sasl.mechanism.x': 'PLAIN' } }), 'GenericFailure',
    /sasl\.mechanism\.x PLAIN$/);
});

test('an error text names the offending value without carrying all of it', () => {
  const named = function () {};
  Object.defineProperty(named, 'name', { get() { throw new Error('from the name getter'); } });
  const cases = [
    // A text far beyond any useful message (one near the host's longest string once made the
    // Error itself fail, and the constructor return as if it had succeeded).
    [{ a: 'x'.repeat(1e6) }, /^Failed to convert JavaScript value `Object \{"a":"x+\.\.\.` into type `String`/],
    [{ a: 'é'.repeat(1e5) }, /^Failed to convert JavaScript value `Object \{"a":"é+\.\.\.` into type `String`/],
    [2n ** 5000n, /^Failed to convert JavaScript value `\d+\.\.\.` into type `String`/],
    // What user code raises while the value is described does not replace the conversion error.
    [named, /^Failed to convert JavaScript value `function ` into type `String`/],
    [{ toJSON() { throw new Error('from toJSON'); } }, /^Failed to convert JavaScript value `Object` into type/],
  ];
  for (const [brokers, message] of cases) {
    assert.throws(() => new KafkaClientConfig({ brokers, clientId: 'c' }), (err) => {
      assert.equal(err.code, 'StringExpected');
      assert.match(err.message, message);
      assert.match(err.message, / on KafkaConfiguration\.brokers$/);
      assert.ok(err.message.length < 400, `${err.message.length} characters`);
      return true;
    });
  }
});

test('a replaced or removed JSON global does not replace a conversion error', () => {
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'JSON');
  const replacements = [
    { value: undefined, writable: true },
    { get() { throw new Error('from the JSON getter'); } },
    { value: { stringify() { throw new Error('from stringify'); } }, writable: true },
    { value: { stringify: () => 42 }, writable: true },
  ];
  try {
    for (const replacement of replacements) {
      Object.defineProperty(globalThis, 'JSON', { ...replacement, configurable: true });
      throwsWith(() => new KafkaClientConfig({ brokers: { a: 1 }, clientId: 'c' }), 'StringExpected',
        /^Failed to convert JavaScript value `Object` into type `String` on KafkaConfiguration\.brokers$/);
    }
  } finally {
    Object.defineProperty(globalThis, 'JSON', saved);
  }
});

test('exceptions raised while a record is read are thrown as they are', () => {
  const boom = new Error('boom');
  const thrower = () => { throw boom; };
  const records = [
    { get brokers() { throw boom; }, clientId: 'c' },
    { ...base, configuration: { get 'linger.ms'() { throw boom; } } },
    { ...base, configuration: { nested: { deeper: [{ get x() { throw boom; } }] } } },
    { ...base, configuration: new Proxy({}, { ownKeys: thrower }) },
    new Proxy({}, { get: thrower }),
  ];
  for (const record of records) {
    assert.throws(() => new KafkaClientConfig(record), (err) => err === boom);
  }
  const config = new KafkaClientConfig(base);
  assert.throws(() => config.createProducer({ configuration: { get x() { throw boom; } } }), (err) => err === boom);
  assert.throws(() => config.createConsumer({ groupId: 'g', configuration: new Proxy({}, { ownKeys: thrower }) }),
    (err) => err === boom);
});

test('the configuration getter defines what it writes back, whatever the prototypes hold', () => {
  const given = JSON.parse('{"__proto__": {"x": 1}, "list": [{"__proto__": 2}, 3], "linger.ms": 5}');
  const record = { ...base, logLevel: 'error', configuration: given };
  const config = new KafkaClientConfig(record);
  const seen = [];
  const patched = [
    [Object.prototype, 'linger.ms'], [Object.prototype, 'brokers'], [Object.prototype, 'configuration'],
    [Object.prototype, 'logLevel'], [Array.prototype, '0'], [Array.prototype, '1'],
  ];
  for (const [proto, name] of patched) {
    Object.defineProperty(proto, name, { set(v) { seen.push([name, v]); }, configurable: true });
  }
  let got;
  try {
    got = config.configuration;
  } finally {
    for (const [proto, name] of patched) delete proto[name];
  }
  assert.deepEqual(seen, []);
  assert.deepEqual(got, record);
  assert.deepEqual(Object.getOwnPropertyNames(got.configuration), ['__proto__', 'linger.ms', 'list']);
  assert.equal(Object.getPrototypeOf(got.configuration), Object.prototype);
  assert.equal(got.configuration.x, undefined);
  assert.deepEqual(got.configuration.list, [JSON.parse('{"__proto__": 2}'), 3]);
});
