'use strict';

// Starts tools/qavrel-mock-cluster, a librdkafka mock cluster on 127.0.0.1, for fault and
// protocol tests that need no real broker.
//
// The mock brokers do not implement the admin requests CreateTopics and DescribeConfigs: create
// the topics a test needs with `topics`, and do not point topic provisioning at a mock cluster
// expecting it to succeed.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const NAME = 'qavrel-mock-cluster';

// cmake-js builds into build/ with single-configuration generators (build/tools/) and
// multi-configuration ones (build/tools/Release/); QAVREL_MOCK_CLUSTER overrides both.
function findBinary() {
  const candidates = [
    process.env.QAVREL_MOCK_CLUSTER,
    path.join(ROOT, 'build', 'tools', NAME),
    path.join(ROOT, 'build', 'tools', 'Release', NAME),
    path.join(ROOT, 'build', 'Release', NAME),
  ].filter(Boolean);
  const found = candidates.find((file) => fs.existsSync(file));
  if (!found) {
    throw new Error(`${NAME} is not built; looked at ${candidates.join(', ')}`);
  }
  return found;
}

// options.brokers: number of brokers (default 3).
// options.topics: [{ name, partitions = 1, replication = 1 }] or plain names.
// options.leaderless: [{ topic, partition }] partitions (of `topics`) left without a leader.
// options.ignoreStdin: keep running after stdin closes; only a signal stops it.
// options.timeoutMs: how long to wait for the bootstrap line (default 10 s).
// Resolves to { bootstrap, brokers, pid, stop, command }; stop() resolves to the exit code (or the
// signal name when the process had to be killed); command(line) sends one fault line (see
// tools/mock_cluster.cc: "request-errors API_KEY CODE [COUNT]", "request-delay BROKER_ID API_KEY MS
// [COUNT]", "broker-down ID", "broker-up ID")
// and resolves with the answer, rejecting when it is an error.
function startMockCluster(options = {}) {
  const args = ['--brokers', String(options.brokers ?? 3)];
  for (const topic of options.topics ?? []) {
    const t = typeof topic === 'string' ? { name: topic } : topic;
    args.push('--topic', `${t.name}:${t.partitions ?? 1}:${t.replication ?? 1}`);
  }
  for (const { topic, partition } of options.leaderless ?? []) args.push('--leaderless', `${topic}:${partition}`);
  if (options.ignoreStdin) args.push('--ignore-stdin');
  let binary;
  try {
    binary = findBinary();
  } catch (err) {
    return Promise.reject(err);
  }
  const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  // 'close' rather than 'exit': by then stderr has been read to its end.
  const exited = new Promise((resolve) => {
    child.once('close', (code, signal) => resolve(code ?? signal));
  });

  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });

  const stop = async (killAfterMs = 5000) => {
    if (child.exitCode !== null || child.signalCode !== null) return exited;
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), killAfterMs);
    try {
      return await exited;
    } finally {
      clearTimeout(timer);
    }
  };

  return new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => {
      stop(0).finally(() => reject(new Error(`${NAME} printed no bootstrap line; stderr: ${stderr}`)));
    }, options.timeoutMs ?? 10000);
    child.once('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`${NAME} exited with ${code} before it was ready; stderr: ${stderr}`));
    });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', function onData(chunk) {
      stdout += chunk;
      const newline = stdout.indexOf('\n');
      if (newline < 0) return;
      clearTimeout(timer);
      child.stdout.off('data', onData);
      let answers = stdout.slice(newline + 1);
      const waiting = [];
      child.stdout.on('data', (more) => {
        answers += more;
        for (let nl = answers.indexOf('\n'); nl >= 0 && waiting.length; nl = answers.indexOf('\n')) {
          const answer = answers.slice(0, nl).trim();
          answers = answers.slice(nl + 1);
          const { resolve: done, reject: fail, line } = waiting.shift();
          if (answer === 'ok') done(answer);
          else fail(new Error(`${NAME}: ${line}: ${answer}`));
        }
      });
      const command = (line) =>
        new Promise((done, fail) => {
          waiting.push({ resolve: done, reject: fail, line });
          child.stdin.write(`${line}\n`);
        });
      const bootstrap = stdout.slice(0, newline).trim();
      resolve({ bootstrap, brokers: bootstrap.split(','), pid: child.pid, stop, command });
    });
  });
}

module.exports = { startMockCluster, findMockClusterBinary: findBinary };
