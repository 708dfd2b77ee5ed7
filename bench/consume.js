'use strict';

// Consumer throughput: qavrel's recvBatch and recv loops against kafkajs (eachBatch, eachMessage),
// @platformatic/kafka and a librdkafka consumer driven from C++ (the ceiling). For each message
// size a topic of 3 partitions is filled with N messages first; then every client, in a fresh
// consumer group, reads it from the beginning, and the clock runs from the first message to the
// N-th. While a JavaScript client consumes, the event loop's lateness is sampled as well.
//
//   node bench/consume.js [--brokers 127.0.0.1:19092] [--messages N] [--quick] [--rounds R]
//                         [--clients qavrel-batch,qavrel-recv,kafkajs,kafkajs-each,platformatic,raw]
//                         [--partitions 3] [--max-seconds S] [--rdkafka name=value[,...]]
//
// Every cell runs in a process of its own (this script with --cell for the JavaScript clients),
// so that no consumer, connection or heap of one cell is left over in the next. Start a broker
// first: `bash scripts/kafka.sh start` (see bench/README.md).

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');

const ROOT = path.join(__dirname, '..');
const RAW_BUILD_DIR = path.join(ROOT, 'build', 'bench');
const RAW_PRODUCE = path.join(RAW_BUILD_DIR, 'qavrel-bench-raw-produce');
const RAW_CONSUME = path.join(RAW_BUILD_DIR, 'qavrel-bench-raw-consume');

const MESSAGE_SIZES = [100, 1024];
const ALL_CLIENTS = ['qavrel-batch', 'qavrel-recv', 'kafkajs', 'kafkajs-each', 'platformatic', 'raw'];
const CLIENT_LABELS = {
  'qavrel-batch': 'qavrel recvBatch',
  'qavrel-recv': 'qavrel recv',
  kafkajs: 'kafkajs',
  'kafkajs-each': 'kafkajs eachMessage',
  platformatic: '@platformatic/kafka',
  raw: 'raw librdkafka',
};

// Messages per topic, so that the slowest client needs some seconds and the fastest is not
// over in a blink.
const COUNTS = {
  full: { 100: 1000000, 1024: 500000 },
  quick: { 100: 200000, 1024: 100000 },
};
const ROUNDS = { full: 3, quick: 1 };
// A client still consuming this long after its first message stops there and is rated on what
// it received by then, so that one slow client cannot stretch the run to many minutes.
const MAX_SECONDS = { full: 30, quick: 8 };
// Joining the group and the first fetch are not measured, but they may not take for ever.
const JOIN_LIMIT_MS = 60000;
const BATCH_SIZE = 1000;
const BATCH_TIMEOUT_MS = 100;
const LOOP_RESOLUTION_MS = 2;

function usage(exitCode) {
  const text =
    'usage: node bench/consume.js [--brokers HOST:PORT[,...]] [--messages N] [--quick] [--rounds R]\n' +
    '                             [--clients ' + ALL_CLIENTS.join(',') + ']\n' +
    '                             [--partitions P] [--max-seconds S] [--rdkafka name=value[,...]]\n';
  (exitCode ? process.stderr : process.stdout).write(text);
  process.exit(exitCode);
}

function parseArgs(argv) {
  const opts = {
    brokers: process.env.KAFKA_BROKERS || '127.0.0.1:19092',
    messages: null,
    quick: false,
    rounds: null,
    clients: ALL_CLIENTS,
    partitions: 3,
    maxSeconds: null,
    // librdkafka properties for both librdkafka-based consumers (qavrel and raw) alike.
    rdkafka: {},
    cell: null,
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
      case '--rounds': opts.rounds = positive(value()); break;
      case '--partitions': opts.partitions = positive(value()); break;
      case '--max-seconds': opts.maxSeconds = positive(value()); break;
      case '--clients': {
        opts.clients = value().split(',').map((s) => s.trim()).filter(Boolean);
        const unknown = opts.clients.filter((c) => !ALL_CLIENTS.includes(c));
        if (unknown.length) {
          process.stderr.write(`unknown client(s): ${unknown.join(', ')}\n`);
          usage(2);
        }
        break;
      }
      case '--rdkafka':
        for (const entry of value().split(',').map((e) => e.trim()).filter(Boolean)) {
          const eq = entry.indexOf('=');
          if (eq <= 0) {
            process.stderr.write(`not a name=value property: ${entry}\n`);
            usage(2);
          }
          opts.rdkafka[entry.slice(0, eq)] = entry.slice(eq + 1);
        }
        break;
      case '--cell': opts.cell = JSON.parse(value()); break;
      case '-h': case '--help': usage(0); break;
      default:
        process.stderr.write(`unknown argument: ${arg}\n`);
        usage(2);
    }
  }
  const mode = opts.quick ? 'quick' : 'full';
  opts.maxSeconds ??= MAX_SECONDS[mode];
  opts.rounds ??= ROUNDS[mode];
  return opts;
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
// One cell, in a process of its own: one client reads the topic in a fresh group.

// Counts what a client hands over. The clock starts when the first messages arrive and stops
// when the N-th arrives (or the time budget runs out); the messages that came with the first
// delivery are at the clock's start and are not counted in the rate. The event loop histogram
// covers the same span.
class Meter {
  constructor(total, maxSeconds) {
    this.total = total;
    this.maxSeconds = maxSeconds;
    this.received = 0;
    this.payloadBytes = 0;
    this.firstBatch = 0;
    this.first = null;
    this.last = null;
    this.finished = false;
    this.histogram = monitorEventLoopDelay({ resolution: LOOP_RESOLUTION_MS });
    this.histogram.enable();
    this.done = new Promise((resolve) => { this.resolveDone = resolve; });
    this.joinTimer = setTimeout(() => {
      this.finish(new Error(`no message within ${JOIN_LIMIT_MS} ms`));
    }, JOIN_LIMIT_MS);
  }

  add(count, bytes) {
    if (this.finished || count === 0) return;
    const now = process.hrtime.bigint();
    if (this.first === null) {
      this.first = now;
      this.firstBatch = count;
      this.histogram.reset();
      clearTimeout(this.joinTimer);
      this.budgetTimer = setTimeout(() => this.finish(), this.maxSeconds * 1000);
    }
    this.received += count;
    this.payloadBytes += bytes;
    this.last = now;
    if (this.received >= this.total) this.finish();
  }

  finish(error) {
    if (this.finished) return;
    this.finished = true;
    this.histogram.disable();
    clearTimeout(this.joinTimer);
    clearTimeout(this.budgetTimer);
    this.resolveDone(error);
  }

  result() {
    const seconds = Number(this.last - this.first) / 1e9;
    const counted = this.received - this.firstBatch;
    const meanSize = this.payloadBytes / this.received;
    const late = (ns) => Math.max(0, ns / 1e6 - LOOP_RESOLUTION_MS);
    const h = this.histogram;
    return {
      messages: this.received,
      firstBatch: this.firstBatch,
      payloadBytes: this.payloadBytes,
      seconds,
      msgsPerSec: seconds > 0 ? counted / seconds : 0,
      mbPerSec: seconds > 0 ? (counted * meanSize) / seconds / 1e6 : 0,
      loop: h.count ? { p50: late(h.percentile(50)), p99: late(h.percentile(99)), max: late(h.max) } : null,
    };
  }
}

const cellClients = {
  async 'qavrel-batch'(job, meter) {
    const consumer = await qavrelConsumer(job);
    while (!meter.finished) {
      const batch = await consumer.recvBatch(BATCH_SIZE, BATCH_TIMEOUT_MS);
      let bytes = 0;
      for (const m of batch) bytes += m.payload.length;
      meter.add(batch.length, bytes);
    }
  },

  async 'qavrel-recv'(job, meter) {
    const consumer = await qavrelConsumer(job);
    while (!meter.finished) {
      const m = await consumer.recv();
      if (m === null) throw new Error('recv resolved with null: the consumer was disconnected');
      meter.add(1, m.payload.length);
    }
  },

  async kafkajs(job, meter) {
    const { Kafka, logLevel } = require('kafkajs');
    const kafka = new Kafka({ clientId: 'bench-kafkajs', brokers: job.brokers.split(','), logLevel: logLevel.NOTHING });
    const consumer = kafka.consumer({ groupId: job.group });
    await consumer.connect();
    await consumer.subscribe({ topics: [job.topic], fromBeginning: true });
    await consumer.run({
      eachBatch: async ({ batch }) => {
        let bytes = 0;
        for (const m of batch.messages) bytes += m.value.length;
        meter.add(batch.messages.length, bytes);
      },
    });
  },

  async 'kafkajs-each'(job, meter) {
    const { Kafka, logLevel } = require('kafkajs');
    const kafka = new Kafka({ clientId: 'bench-kafkajs', brokers: job.brokers.split(','), logLevel: logLevel.NOTHING });
    const consumer = kafka.consumer({ groupId: job.group });
    await consumer.connect();
    await consumer.subscribe({ topics: [job.topic], fromBeginning: true });
    await consumer.run({
      eachMessage: async ({ message }) => {
        meter.add(1, message.value.length);
      },
    });
  },

  async platformatic(job, meter) {
    const { Consumer, MessagesStreamModes } = require('@platformatic/kafka');
    const consumer = new Consumer({
      groupId: job.group,
      clientId: 'bench-platformatic',
      bootstrapBrokers: job.brokers.split(','),
    });
    const stream = await consumer.consume({ topics: [job.topic], mode: MessagesStreamModes.EARLIEST });
    stream.on('error', (err) => meter.finish(err));
    stream.on('data', (m) => meter.add(1, m.value.length));
  },
};

async function qavrelConsumer(job) {
  // QAVREL_BENCH_ADDON points at another build of the add-on, to compare two builds.
  const { KafkaClientConfig } = require(process.env.QAVREL_BENCH_ADDON || '..');
  const config = new KafkaClientConfig({ brokers: job.brokers, clientId: 'bench-qavrel', logLevel: 'error' });
  const consumer = config.createConsumer({
    groupId: job.group,
    configuration: { 'auto.offset.reset': 'earliest', ...job.rdkafka },
  });
  // The topic was made and filled beforehand; no admin client is needed to look for it.
  await consumer.subscribe([{ topic: job.topic, createTopic: false }]);
  return consumer;
}

async function runCell(job) {
  const meter = new Meter(job.messages, job.maxSeconds);
  cellClients[job.client](job, meter).catch((err) => meter.finish(err));
  const error = await meter.done;
  if (error) throw error;
  if (meter.received === 0) throw new Error('no message received');
  process.stdout.write(`${JSON.stringify(meter.result())}\n`);
  // Consumers are not closed: the group is never used again, and a close must not be measured
  // or hold the run up.
  process.exit(0);
}

// ---------------------------------------------------------------------------------------------
// The orchestrating process.

function buildRaw() {
  if (fs.existsSync(RAW_PRODUCE) && fs.existsSync(RAW_CONSUME)) return;
  process.stderr.write(`building ${path.relative(ROOT, RAW_BUILD_DIR)}/ ...\n`);
  const run = (args) => execFileSync('cmake', args, { cwd: ROOT, stdio: ['ignore', 'ignore', 'pipe'] });
  try {
    run(['-S', __dirname, '-B', RAW_BUILD_DIR, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release']);
    run(['--build', RAW_BUILD_DIR]);
  } catch (err) {
    const stderr = err.stderr ? err.stderr.toString().trim().split('\n').slice(-3).join(' | ') : '';
    throw new Error(`build failed: ${stderr || reasonOf(err)}`);
  }
}

// Runs a child that prints one JSON line last; rejects with its standard error otherwise.
function runChild(file, args, deadlineMs) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let errText = '';
    const timer = setTimeout(() => {
      errText += `killed after ${deadlineMs} ms\n`;
      child.kill('SIGKILL');
    }, deadlineMs);
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { errText += d; });
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const line = out.trim().split('\n').pop();
      let result = null;
      try { result = line ? JSON.parse(line) : null; } catch { /* reported below */ }
      if (code !== 0 || !result) {
        const detail = errText.trim() || `exit ${code ?? signal}`;
        reject(new Error(detail.split('\n').slice(-2).join(' | ')));
        return;
      }
      resolve(result);
    });
  });
}

function runClientCell(opts, client, topic, group, total) {
  const deadline = JOIN_LIMIT_MS + opts.maxSeconds * 1000 + 30000;
  if (client === 'raw') {
    return runChild(RAW_CONSUME,
      [opts.brokers, topic, group, String(total), String(opts.maxSeconds), String(BATCH_SIZE),
        ...Object.entries(opts.rdkafka).map(([name, value]) => `${name}=${value}`)], deadline);
  }
  const job = { client, brokers: opts.brokers, topic, group, messages: total, maxSeconds: opts.maxSeconds,
    rdkafka: opts.rdkafka };
  return runChild(process.execPath, [__filename, '--cell', JSON.stringify(job)], deadline);
}

async function openAdmin(opts) {
  const { Kafka, logLevel } = require('kafkajs');
  const kafka = new Kafka({ clientId: 'bench-admin', brokers: opts.brokers.split(','), logLevel: logLevel.NOTHING });
  const admin = kafka.admin();
  await admin.connect();
  return admin;
}

// A topic of `partitions` partitions holding `wanted` messages of `size` bytes, written by the
// raw librdkafka producer (acks=1, batches of 10000). Resolves with the topic and the number of
// messages it holds, read back from the partitions' high watermarks.
async function filledTopic(admin, opts, size, wanted) {
  const topic = `bench-consume-${size}-${process.pid}-${Date.now()}`;
  await admin.createTopics({
    waitForLeaders: true,
    topics: [{ topic, numPartitions: opts.partitions, replicationFactor: 1 }],
  });
  // The raw producer sends one warm-up message before its batches.
  await runChild(RAW_PRODUCE, [opts.brokers, topic, String(size), '10000', String(Math.max(1, wanted - 1)), '1', '5'],
    300000);
  const offsets = await admin.fetchTopicOffsets(topic);
  const total = offsets.reduce((sum, p) => sum + Number(p.high) - Number(p.low), 0);
  const spread = offsets.map((p) => Number(p.high) - Number(p.low)).join('/');
  process.stderr.write(`filled ${topic}: ${total} messages of ${size} B (per partition ${spread})\n`);
  return { topic, total };
}

async function dropTopic(admin, topic) {
  try {
    await admin.deleteTopics({ topics: [topic], timeout: 10000 });
  } catch { /* a leftover topic does not change the next measurement */ }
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

function median(values) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}
const maxOf = (values) => (values.length ? Math.max(...values) : null);

function printTable(title, header, rows) {
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => cells.map((c, i) => (i < 1 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  console.log(`\n${title}`);
  console.log(line(header));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const r of rows) console.log(line(r));
}

function report(opts, cells, clients) {
  const label = (c) => CLIENT_LABELS[c];
  const runs = (cell, c) => cell.results[c] ?? [];
  const med = (cell, c, field) => median(runs(cell, c).map((r) => r[field]));
  const cut = (cell, c) => runs(cell, c).some((r) => r.messages < cell.total);

  printTable(
    `messages/s, median of ${opts.rounds} round(s) (ratios are of messages/s)`,
    ['size', 'msgs', ...clients.map(label), 'batch/raw', 'batch/kafkajs', 'recv/kafkajs-each'],
    cells.map((cell) => [
      fmtSize(cell.size), String(cell.total),
      ...clients.map((c) => fmtRate(med(cell, c, 'msgsPerSec')) + (cut(cell, c) ? '*' : '')),
      fmtRatio(med(cell, 'qavrel-batch', 'msgsPerSec'), med(cell, 'raw', 'msgsPerSec')),
      fmtRatio(med(cell, 'qavrel-batch', 'msgsPerSec'), med(cell, 'kafkajs', 'msgsPerSec')),
      fmtRatio(med(cell, 'qavrel-recv', 'msgsPerSec'), med(cell, 'kafkajs-each', 'msgsPerSec')),
    ]),
  );

  printTable(
    'MB/s of payload, median (1 MB = 10^6 bytes)',
    ['size', ...clients.map(label)],
    cells.map((cell) => [fmtSize(cell.size), ...clients.map((c) => fmtMb(med(cell, c, 'mbPerSec')))]),
  );

  const jsClients = clients.filter((c) => c !== 'raw');
  if (jsClients.length) {
    printTable(
      `event loop delay while consuming, ms beyond the ${LOOP_RESOLUTION_MS} ms sampling interval ` +
        '(p99 / max, the worst round)',
      ['size', ...jsClients.map(label)],
      cells.map((cell) => [
        fmtSize(cell.size),
        ...jsClients.map((c) => {
          const loops = runs(cell, c).map((r) => r.loop).filter(Boolean);
          if (!loops.length) return '-';
          return `${fmtMs(maxOf(loops.map((l) => l.p99)))} / ${fmtMs(maxOf(loops.map((l) => l.max)))}`;
        }),
      ]),
    );
  }

  const notes = [];
  for (const cell of cells) {
    for (const c of clients) {
      for (const r of runs(cell, c)) {
        if (r.messages < cell.total) notes.push(`${label(c)} ${fmtSize(cell.size)}: ${r.messages} of ${cell.total} messages`);
      }
    }
  }
  if (notes.length) console.log(`\n* stopped ${opts.maxSeconds} s after the first message (rated on what arrived):\n  ${notes.join('\n  ')}`);
  if (cells.some((cell) => cell.failures.length)) {
    console.log('\nfailed rounds:');
    for (const cell of cells) for (const f of cell.failures) console.log(`  ${f}`);
  }
  console.log(`\nbrokers ${opts.brokers}, ${opts.partitions} partitions, a fresh group per round and client, ` +
    `recvBatch(${BATCH_SIZE}, ${BATCH_TIMEOUT_MS}), node ${process.version}` +
    (Object.keys(opts.rdkafka).length
      ? `, librdkafka properties of qavrel and raw: ${Object.entries(opts.rdkafka).map(([n, v]) => `${n}=${v}`).join(', ')}`
      : ''));
}

// ---------------------------------------------------------------------------------------------

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (opts.cell) {
    try {
      await runCell(opts.cell);
    } catch (err) {
      // One line: the orchestrating process shows the end of a cell's standard error.
      process.stderr.write(`${reasonOf(err).replace(/\s*\n\s*/g, ' ')}\n`);
      process.exit(1);
    }
    return;
  }

  let admin;
  try {
    admin = await withDeadline(openAdmin(opts), 20000, 'connecting to the broker');
  } catch (err) {
    process.stderr.write(`cannot reach the broker at ${opts.brokers}: ${reasonOf(err)}\n` +
      'start one with `bash scripts/kafka.sh start` or pass --brokers\n');
    process.exit(1);
  }
  buildRaw(); // the topics are filled by the raw producer, so this one is not optional

  const clients = [...opts.clients];
  const unavailable = new Set();
  const cells = [];
  try {
    for (const size of MESSAGE_SIZES) {
      const wanted = opts.messages ?? COUNTS[opts.quick ? 'quick' : 'full'][size];
      const { topic, total } = await filledTopic(admin, opts, size, wanted);
      cells.push({ size, topic, total, results: {}, failures: [] });
    }
    for (let round = 1; round <= opts.rounds; round++) {
      // The order of the clients turns by one every round, so that none is always first on a
      // topic that the broker has just written or always last after the others warmed it up.
      const order = clients.map((_, i) => clients[(i + round - 1) % clients.length]);
      for (const cell of cells) {
        for (const client of order) {
          if (unavailable.has(client)) continue;
          const group = `bench-consume-${client}-${cell.size}-${round}-${process.pid}-${Date.now()}`;
          try {
            const result = await runClientCell(opts, client, cell.topic, group, cell.total);
            (cell.results[client] ??= []).push(result);
            const loop = result.loop ? `, loop p99 ${fmtMs(result.loop.p99)} ms max ${fmtMs(result.loop.max)} ms` : '';
            process.stderr.write(`round ${round} ${CLIENT_LABELS[client].padEnd(19)} ${fmtSize(cell.size).padStart(6)} ` +
              `${result.messages} msgs in ${result.seconds.toFixed(2)} s: ${fmtRate(result.msgsPerSec)} msg/s, ` +
              `${fmtMb(result.mbPerSec)} MB/s${loop}\n`);
          } catch (err) {
            const text = `${CLIENT_LABELS[client]} ${fmtSize(cell.size)} round ${round}: ${reasonOf(err)}`;
            process.stderr.write(`${text}\n`);
            if (client.startsWith('qavrel') && !cells.some((c) => c.results[client]?.length)) {
              // Our consumer may not be in this build yet: one failure says enough for this run.
              console.log(`${CLIENT_LABELS[client]}: not available (${reasonOf(err)})`);
              unavailable.add(client);
            } else {
              cell.failures.push(text);
            }
          }
        }
      }
    }
    report(opts, cells, clients.filter((c) => !unavailable.has(c)));
  } finally {
    for (const cell of cells) await dropTopic(admin, cell.topic);
    await admin.disconnect().catch(() => {});
  }
  process.exit(0);
}

main().catch((err) => {
  process.stderr.write(`benchmark failed: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
