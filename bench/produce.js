'use strict';

// Producer throughput: qavrel against kafkajs, @platformatic/kafka and librdkafka driven from C
// (the ceiling), over a grid of message sizes and batch sizes, with acks=all. While a
// JavaScript client sends, the event loop's lateness is sampled as well, since a client that
// is fast but stalls the loop is no win for an application.
//
//   node bench/produce.js [--brokers 127.0.0.1:19092] [--messages N] [--quick] [--rounds R]
//                         [--clients qavrel,kafkajs,platformatic,raw,raw-stream] [--partitions 1]
//                         [--max-seconds S] [--in-flight N] [--sizes 100,1024] [--batches 1,100,10000]
//
// Every cell runs R rounds; within a round the clients take turns, in an order that turns by one
// from round to round, so that a slow phase of the machine or the broker falls on every client
// alike. The tables give medians of the rounds, and the ratios are medians of the ratios of the
// same round (paired).
//
// Start a broker first: `bash scripts/kafka.sh start` (see bench/README.md).

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');

const ROOT = path.join(__dirname, '..');
const RAW_BUILD_DIR = path.join(ROOT, 'build', 'bench');
const RAW_BINARY = path.join(RAW_BUILD_DIR, 'qavrel-bench-raw-produce');

const MESSAGE_SIZES = [100, 1024];
const BATCH_SIZES = [1, 100, 10000];
const ALL_CLIENTS = ['qavrel', 'kafkajs', 'platformatic', 'raw', 'raw-stream'];
const CLIENT_LABELS = {
  qavrel: 'qavrel',
  kafkajs: 'kafkajs',
  platformatic: '@platformatic/kafka',
  raw: 'raw librdkafka',
  'raw-stream': 'raw streaming',
};
const RAW_CLIENTS = ['raw', 'raw-stream'];

// Messages per cell, chosen so that a cell takes a few seconds on a laptop-class machine with a
// local broker: a batch of one costs a full acks=all round trip per message, so it gets few.
const COUNTS = {
  full: {
    100: { 1: 3000, 100: 200000, 10000: 1000000 },
    1024: { 1: 3000, 100: 100000, 10000: 300000 },
  },
  quick: {
    100: { 1: 500, 100: 20000, 10000: 100000 },
    1024: { 1: 500, 100: 10000, 10000: 50000 },
  },
};

// A JavaScript client that is far slower than planned stops a cell after this long and is rated
// on what it sent by then, so one slow cell cannot stretch the run to many minutes.
const MAX_SECONDS = { full: 30, quick: 8 };
const ROUNDS = { full: 3, quick: 1 };

const QUEUE_TIMEOUT_MS = 30000;
// A send that neither resolves nor rejects well past the queue timeout is a hang, not a result.
const BATCH_DEADLINE_MS = QUEUE_TIMEOUT_MS + 15000;
const LOOP_RESOLUTION_MS = 2;
const LINGER_MS = '5';

function usage(exitCode) {
  const text =
    'usage: node bench/produce.js [--brokers HOST:PORT[,...]] [--messages N] [--quick] [--rounds R]\n' +
    '                             [--clients ' + ALL_CLIENTS.join(',') + '] [--partitions P]\n' +
    '                             [--max-seconds S] [--in-flight N] [--sizes LIST] [--batches LIST]\n';
  (exitCode ? process.stderr : process.stdout).write(text);
  process.exit(exitCode);
}

function parseArgs(argv) {
  const opts = {
    brokers: process.env.KAFKA_BROKERS || '127.0.0.1:19092',
    messages: null,
    quick: false,
    clients: ALL_CLIENTS,
    partitions: 1,
    maxSeconds: null,
    rounds: null,
    inFlight: 1,
    sizes: MESSAGE_SIZES,
    batches: BATCH_SIZES,
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(2);
      return argv[++i];
    };
    const positive = (text) => {
      const n = Number(text);
      if (!Number.isInteger(n) || n <= 0) usage(2);
      return n;
    };
    switch (arg) {
      case '--brokers': opts.brokers = value(); break;
      case '--messages': opts.messages = positive(value()); break;
      case '--quick': opts.quick = true; break;
      case '--partitions': opts.partitions = positive(value()); break;
      case '--max-seconds': opts.maxSeconds = positive(value()); break;
      case '--rounds': opts.rounds = positive(value()); break;
      case '--in-flight': opts.inFlight = positive(value()); break;
      case '--sizes': opts.sizes = value().split(',').map(positive); break;
      case '--batches': opts.batches = value().split(',').map(positive); break;
      case '--clients': {
        opts.clients = value().split(',').map((s) => s.trim()).filter(Boolean);
        const unknown = opts.clients.filter((c) => !ALL_CLIENTS.includes(c));
        if (unknown.length) {
          process.stderr.write(`unknown client(s): ${unknown.join(', ')}\n`);
          usage(2);
        }
        break;
      }
      case '-h': case '--help': usage(0); break;
      default:
        process.stderr.write(`unknown argument: ${arg}\n`);
        usage(2);
    }
  }
  opts.maxSeconds ??= MAX_SECONDS[opts.quick ? 'quick' : 'full'];
  opts.rounds ??= ROUNDS[opts.quick ? 'quick' : 'full'];
  return opts;
}

function messageCount(opts, size, batch) {
  const wanted = opts.messages ?? COUNTS[opts.quick ? 'quick' : 'full'][size]?.[batch] ?? 100000;
  // Whole batches only, so that every send in a cell has the same shape.
  return Math.max(1, Math.ceil(wanted / batch)) * batch;
}

function reasonOf(err) {
  if (err == null) return 'unknown error';
  const text = err.message || String(err);
  return err.code ? `${text} [${err.code}]` : text;
}

function withDeadline(promise, ms, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not settle within ${ms} ms`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// ---------------------------------------------------------------------------------------------
// Clients. Each one opens once, then for every cell gets a fresh topic, sends one warm-up
// message (connections and topic metadata stay out of the measured time) and the batches.
// `send` resolves with the number of messages that the client reported as failed.

function qavrelClient(opts) {
  let producer;
  return {
    name: 'qavrel',
    async open() {
      // QAVREL_BENCH_ADDON points at another build of the add-on, to compare two builds.
      const { KafkaClientConfig } = require(process.env.QAVREL_BENCH_ADDON || '..');
      if (typeof KafkaClientConfig !== 'function') throw new Error('KafkaClientConfig is not exported');
      const cfg = new KafkaClientConfig({
        brokers: opts.brokers,
        clientId: 'bench-qavrel',
        logLevel: 'error',
        configuration: { acks: 'all' },
      });
      producer = cfg.createProducer({
        queueTimeout: QUEUE_TIMEOUT_MS,
        autoFlush: true,
        configuration: { 'linger.ms': LINGER_MS },
      });
    },
    prepare(topic, payload, key, batch) {
      const messages = Array.from({ length: batch }, () => ({ payload, key }));
      const one = messages.slice(0, 1);
      const send = async (list) => {
        const results = await producer.send({ topic, messages: list });
        if (!Array.isArray(results) || results.length !== list.length) {
          throw new Error(`send resolved with ${Array.isArray(results) ? results.length : typeof results} ` +
            `outcomes for ${list.length} messages`);
        }
        let failed = 0;
        for (const r of results) if (r.error) failed++;
        return failed;
      };
      return { warmUp: () => send(one), send: () => send(messages) };
    },
    async close() {
      // The native producer is released by its finaliser.
      producer = null;
    },
  };
}

function kafkajsClient(opts) {
  let kafka;
  let Partitioners;
  const newProducer = async () => {
    const producer = kafka.producer({
      allowAutoTopicCreation: false,
      createPartitioner: Partitioners.DefaultPartitioner,
    });
    await producer.connect();
    return producer;
  };
  return {
    name: 'kafkajs',
    async open() {
      const kafkajs = require('kafkajs');
      Partitioners = kafkajs.Partitioners;
      kafka = new kafkajs.Kafka({
        clientId: 'bench-kafkajs',
        brokers: opts.brokers.split(','),
        logLevel: kafkajs.logLevel.NOTHING,
      });
      await (await newProducer()).disconnect();
    },
    // A kafkajs producer keeps asking for the metadata of every topic it has sent to and fails
    // once one of them is deleted, so each cell gets a producer of its own (connected before
    // the clock starts).
    async prepare(topic, payload, key, batch) {
      const producer = await newProducer();
      const messages = Array.from({ length: batch }, () => ({ key, value: payload }));
      const one = messages.slice(0, 1);
      // kafkajs throws on any failure, so a resolved send means every message is stored.
      const send = async (list) => {
        await producer.send({ topic, acks: -1, messages: list });
        return 0;
      };
      return { warmUp: () => send(one), send: () => send(messages), finish: () => producer.disconnect() };
    },
    async close() {},
  };
}

function platformaticClient(opts) {
  let producer;
  return {
    name: 'platformatic',
    async open() {
      const { Producer } = require('@platformatic/kafka');
      producer = new Producer({
        clientId: 'bench-platformatic',
        bootstrapBrokers: opts.brokers.split(','),
        acks: -1,
        autocreateTopics: false,
      });
    },
    prepare(topic, payload, key, batch) {
      const messages = Array.from({ length: batch }, () => ({ topic, key, value: payload }));
      const one = messages.slice(0, 1);
      // Rejects on failure, like kafkajs.
      const send = async (list) => {
        await producer.send({ messages: list, acks: -1 });
        return 0;
      };
      return { warmUp: () => send(one), send: () => send(messages) };
    },
    async close() {
      await producer.close();
    },
  };
}

function buildRaw() {
  if (fs.existsSync(RAW_BINARY)) return;
  process.stderr.write(`building ${path.relative(ROOT, RAW_BINARY)} ...\n`);
  const run = (args) => execFileSync('cmake', args, { cwd: ROOT, stdio: ['ignore', 'ignore', 'pipe'] });
  try {
    run(['-S', __dirname, '-B', RAW_BUILD_DIR, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release']);
    run(['--build', RAW_BUILD_DIR]);
  } catch (err) {
    const stderr = err.stderr ? err.stderr.toString().trim().split('\n').slice(-3).join(' | ') : '';
    throw new Error(`build failed: ${stderr || reasonOf(err)}`);
  }
}

function runRaw(opts, topic, size, batch, total, mode) {
  return new Promise((resolve, reject) => {
    const args = [opts.brokers, topic, String(size), String(batch), String(total), 'all', LINGER_MS, mode];
    const child = spawn(RAW_BINARY, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let errText = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { errText += d; });
    child.on('error', reject);
    child.on('close', (code) => {
      const line = out.trim().split('\n').pop();
      let result = null;
      try { result = line ? JSON.parse(line) : null; } catch { /* reported below */ }
      if (code !== 0 || !result) {
        const detail = (errText.trim() || (result && result.firstError) || `exit code ${code}`);
        reject(new Error(detail.split('\n').slice(-2).join(' | ')));
        return;
      }
      resolve(result);
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Topics, through the kafkajs admin client (a client we did not write).

async function openAdmin(opts) {
  const { Kafka, logLevel } = require('kafkajs');
  const kafka = new Kafka({ clientId: 'bench-admin', brokers: opts.brokers.split(','), logLevel: logLevel.NOTHING });
  const admin = kafka.admin();
  await admin.connect();
  return admin;
}

let topicSerial = 0;
async function freshTopic(admin, opts, client, size, batch) {
  const topic = `bench-produce-${client}-${size}-${batch}-${process.pid}-${Date.now()}-${topicSerial++}`;
  await admin.createTopics({
    waitForLeaders: true,
    topics: [{
      topic,
      numPartitions: opts.partitions,
      replicationFactor: 1,
      // kafkajs and @platformatic/kafka put a whole send into one record batch per partition;
      // 10000 messages of 1 KiB exceed the broker's default limit of about 1 MB.
      configEntries: [{ name: 'max.message.bytes', value: String(32 * 1024 * 1024) }],
    }],
  });
  return topic;
}

async function dropTopic(admin, topic) {
  try {
    await admin.deleteTopics({ topics: [topic], timeout: 10000 });
  } catch { /* a leftover topic does not change the next measurement */ }
}

// ---------------------------------------------------------------------------------------------
// Measurement.

function loopStats(histogram) {
  const late = (ns) => Math.max(0, ns / 1e6 - LOOP_RESOLUTION_MS);
  if (histogram.count === 0) return null;
  return { p50: late(histogram.percentile(50)), p99: late(histogram.percentile(99)), max: late(histogram.max) };
}

async function measureJs(client, topic, size, batch, total, maxSeconds, inFlight) {
  const payload = Buffer.alloc(size, 'x');
  const key = Buffer.alloc(0);
  const cell = await withDeadline(Promise.resolve(client.prepare(topic, payload, key, batch)), 20000, 'preparing');
  try {
    return await measureCell(cell, size, batch, total, maxSeconds, inFlight);
  } finally {
    if (cell.finish) await withDeadline(cell.finish(), 10000, 'finishing').catch(() => {});
  }
}

// `inFlight` sends run at a time: each of that many loops sends a batch, waits for it and
// sends the next, until the cell's messages are all issued.
async function measureCell(cell, size, batch, total, maxSeconds, inFlight) {
  // A topic created a moment ago may not be served by its leader yet: the warm-up is tried again
  // for a few seconds before the client counts as failed.
  for (let attempt = 1; ; attempt++) {
    let failure = null;
    try {
      if (await withDeadline(cell.warmUp(), BATCH_DEADLINE_MS, 'warm-up send')) failure = new Error('warm-up message was reported as failed');
    } catch (err) {
      failure = err;
    }
    if (!failure) break;
    if (attempt >= 10) throw failure;
    await new Promise((r) => setTimeout(r, 500));
  }

  const histogram = monitorEventLoopDelay({ resolution: LOOP_RESOLUTION_MS });
  const budget = BigInt(maxSeconds) * 1000000000n;
  let sent = 0;
  let failed = 0;
  histogram.enable();
  const cpuStart = process.cpuUsage();
  const start = process.hrtime.bigint();
  let issued = 0;
  let stop = false;
  const loop = async () => {
    while (!stop && issued < total) {
      issued += batch;
      failed += await withDeadline(cell.send(), BATCH_DEADLINE_MS, 'send');
      sent += batch;
      if (process.hrtime.bigint() - start >= budget) stop = true;
    }
  };
  try {
    await Promise.all(Array.from({ length: inFlight }, loop));
  } finally {
    histogram.disable();
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const cpu = process.cpuUsage(cpuStart);
  return {
    messages: sent,
    seconds,
    failed,
    // The whole process: the client's own threads included, the other clients idle.
    cpuSeconds: (cpu.user + cpu.system) / 1e6,
    msgsPerSec: sent / seconds,
    mbPerSec: (sent * size) / seconds / 1e6,
    loop: loopStats(histogram),
  };
}

// ---------------------------------------------------------------------------------------------
// Output.

function fmtRate(n) {
  if (n == null) return '-';
  if (n >= 100000) return `${Math.round(n / 1000)}k`;
  if (n >= 10000) return `${(n / 1000).toFixed(1)}k`;
  return String(Math.round(n));
}
const fmtMb = (n) => (n == null ? '-' : n.toFixed(n >= 100 ? 0 : n >= 10 ? 1 : 2));
const fmtRatio = (a, b) => (a == null || b == null || b === 0 ? '-' : (a / b).toFixed(2));
const fmtMs = (n) => (n == null ? '-' : n.toFixed(n >= 10 ? 0 : 1));
const fmtSize = (size) => (size >= 1024 ? `${size / 1024} KiB` : `${size} B`);

function printTable(title, header, rows) {
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => cells.map((c, i) => (i < 2 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  console.log(`\n${title}`);
  console.log(line(header));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const r of rows) console.log(line(r));
}

function median(values) {
  const v = values.filter((x) => x != null && Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Per client of a cell: the median of its rounds (rate, MB/s, CPU per message) and its worst
// event loop delay; a ratio of two clients is the median of their ratios within each round.
function summarize(cell, client) {
  const rounds = cell.rounds.map((r) => r[client]).filter(Boolean);
  if (!rounds.length) return null;
  const loops = rounds.map((r) => r.loop).filter(Boolean);
  return {
    msgsPerSec: median(rounds.map((r) => r.msgsPerSec)),
    mbPerSec: median(rounds.map((r) => r.mbPerSec)),
    cpuUsPerMsg: median(rounds.map((r) => (r.cpuSeconds != null && r.messages ? (r.cpuSeconds * 1e6) / r.messages : null))),
    cut: rounds.some((r) => r.messages < cell.total),
    loop: loops.length
      ? { p50: Math.max(...loops.map((l) => l.p50)), p99: Math.max(...loops.map((l) => l.p99)), max: Math.max(...loops.map((l) => l.max)) }
      : null,
  };
}

function pairedRatio(cell, a, b) {
  return median(cell.rounds.map((r) => (r[a] && r[b] && r[b].msgsPerSec ? r[a].msgsPerSec / r[b].msgsPerSec : null)));
}

function report(opts, cells, clients) {
  const label = (c) => CLIENT_LABELS[c];
  const get = (cell, c) => summarize(cell, c);
  const ratio = (n) => (n == null ? '-' : n.toFixed(2));
  const peers = [['raw', 'qavrel/raw'], ['raw-stream', 'qavrel/stream'], ['kafkajs', 'qavrel/kafkajs'],
    ['platformatic', 'qavrel/platformatic']].filter(([c]) => clients.includes(c));

  printTable(
    `messages/s, median of ${opts.rounds} round(s) (acks=all; ratios are paired medians of messages/s)`,
    ['size', 'batch', 'msgs', ...clients.map(label), ...peers.map(([, h]) => h)],
    cells.map((cell) => [
      fmtSize(cell.size), String(cell.batch), String(cell.total),
      ...clients.map((c) => {
        const r = get(cell, c);
        return fmtRate(r?.msgsPerSec) + (r && r.cut ? '*' : '');
      }),
      ...peers.map(([c]) => (clients.includes('qavrel') ? ratio(pairedRatio(cell, 'qavrel', c)) : '-')),
    ]),
  );

  printTable(
    'MB/s of payload (1 MB = 10^6 bytes)',
    ['size', 'batch', ...clients.map(label)],
    cells.map((cell) => [
      fmtSize(cell.size), String(cell.batch),
      ...clients.map((c) => fmtMb(get(cell, c)?.mbPerSec)),
    ]),
  );

  printTable(
    'CPU time per message, µs (user + system of the client\'s process over the measured span)',
    ['size', 'batch', ...clients.map(label)],
    cells.map((cell) => [
      fmtSize(cell.size), String(cell.batch),
      ...clients.map((c) => {
        const us = get(cell, c)?.cpuUsPerMsg;
        return us == null ? '-' : us.toFixed(us >= 10 ? 0 : 2);
      }),
    ]),
  );

  const jsClients = clients.filter((c) => !RAW_CLIENTS.includes(c));
  if (jsClients.length) {
    printTable(
      `event loop delay while sending, worst round, ms beyond the ${LOOP_RESOLUTION_MS} ms sampling interval (p50 / p99 / max)`,
      ['size', 'batch', ...jsClients.map(label)],
      cells.map((cell) => [
        fmtSize(cell.size), String(cell.batch),
        ...jsClients.map((c) => {
          const l = get(cell, c)?.loop;
          return l ? `${fmtMs(l.p50)} / ${fmtMs(l.p99)} / ${fmtMs(l.max)}` : '-';
        }),
      ]),
    );
  }

  const failures = [];
  const cut = [];
  for (const cell of cells) {
    cell.rounds.forEach((round, i) => {
      for (const c of clients) {
        const r = round[c];
        const where = `${label(c)} ${fmtSize(cell.size)} x${cell.batch} round ${i + 1}`;
        if (r && r.failed) failures.push(`${where}: ${r.failed} message(s) failed`);
        if (r && r.messages < cell.total) cut.push(`${where}: ${r.messages} of ${cell.total} messages`);
      }
    });
    for (const e of cell.errors) failures.push(e);
  }
  if (failures.length) console.log(`\nfailures:\n  ${failures.join('\n  ')}`);
  if (cut.length) console.log(`\n* stopped after ${opts.maxSeconds} s (rated on what was sent):\n  ${cut.join('\n  ')}`);
  console.log(`\nbrokers ${opts.brokers}, ${opts.partitions} partition(s) per topic, ${opts.inFlight} send(s) in flight, ` +
    `${opts.rounds} round(s), linger.ms ${LINGER_MS} for the librdkafka clients, node ${process.version}`);
}

// ---------------------------------------------------------------------------------------------

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const makers = { qavrel: qavrelClient, kafkajs: kafkajsClient, platformatic: platformaticClient };

  let admin;
  try {
    admin = await withDeadline(openAdmin(opts), 20000, 'connecting to the broker');
  } catch (err) {
    process.stderr.write(`cannot reach the broker at ${opts.brokers}: ${reasonOf(err)}\n` +
      'start one with `bash scripts/kafka.sh start` or pass --brokers\n');
    process.exit(1);
  }

  const available = new Map(); // name -> client object (or true for raw)
  const notAvailable = (name, err) => {
    console.log(`${name}: not available (${reasonOf(err)})`);
    available.delete(name);
  };
  for (const name of opts.clients) {
    try {
      if (RAW_CLIENTS.includes(name)) {
        buildRaw();
        available.set(name, true);
      } else {
        const client = makers[name](opts);
        await withDeadline(client.open(), 20000, 'opening the client');
        available.set(name, client);
      }
    } catch (err) {
      notAvailable(name, err);
    }
  }

  const cells = [];
  for (const size of opts.sizes) {
    for (const batch of opts.batches) {
      const total = messageCount(opts, size, batch);
      const cell = { size, batch, total, rounds: [], errors: [] };
      cells.push(cell);
      for (let round = 0; round < opts.rounds; round++) {
        const results = {};
        cell.rounds.push(results);
        const order = opts.clients.map((_, i) => opts.clients[(i + round) % opts.clients.length]);
        for (const name of order) {
          if (!available.has(name)) continue;
          let topic = null;
          try {
            topic = await freshTopic(admin, opts, name, size, batch);
            const result = RAW_CLIENTS.includes(name)
              ? await runRaw(opts, topic, size, batch, total, name === 'raw' ? 'batch' : 'stream')
              : await measureJs(available.get(name), topic, size, batch, total, opts.maxSeconds, opts.inFlight);
            results[name] = result;
            const loop = result.loop ? `, loop p99 ${fmtMs(result.loop.p99)} ms` : '';
            const cpu = result.cpuSeconds != null ? `, ${((result.cpuSeconds * 1e6) / result.messages).toFixed(2)} µs CPU/msg` : '';
            process.stderr.write(`${CLIENT_LABELS[name].padEnd(19)} ${fmtSize(size).padStart(6)} x${String(batch).padEnd(5)} ` +
              `round ${round + 1}: ${result.messages} msgs in ${result.seconds.toFixed(2)} s: ${fmtRate(result.msgsPerSec)} msg/s, ` +
              `${fmtMb(result.mbPerSec)} MB/s${cpu}${loop}\n`);
          } catch (err) {
            if (name === 'qavrel') {
              // One failure of our own producer says enough for this run.
              notAvailable(name, err);
            } else {
              cell.errors.push(`${CLIENT_LABELS[name]} ${fmtSize(size)} x${batch} round ${round + 1}: ${reasonOf(err)}`);
            }
          } finally {
            if (topic) await dropTopic(admin, topic);
          }
        }
      }
    }
  }

  report(opts, cells, opts.clients);

  for (const [name, client] of available) {
    if (client === true) continue;
    try { await withDeadline(client.close(), 10000, 'closing'); } catch { /* exiting anyway */ }
  }
  await admin.disconnect().catch(() => {});
  // Native threads or lingering sockets of any client must not keep the benchmark alive.
  process.exit(0);
}

main().catch((err) => {
  process.stderr.write(`benchmark failed: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
