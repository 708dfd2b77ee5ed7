'use strict';

// Runs a script in a fresh Node process (the log set-up and the runtime are once per process),
// with `q` bound to the add-on. Resolves with { code, signal, stdout, stderr, lines, ms }: the
// exit, the output, standard output's JSON log lines parsed (other lines kept as text) and how
// long the process ran.

const { spawn } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');

function runChild(body, { timeout = 30_000, args = [], env = {} } = {}) {
  const script = `const q = require(${JSON.stringify(root)});\n${body}`;
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const child = spawn(process.execPath, [...args, '-e', script], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ...env },
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`child did not exit within ${timeout} ms\nstdout: ${stdout}\nstderr: ${stderr}`));
    }, timeout);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      const lines = stdout.split('\n').filter((l) => l.length > 0).map((l) => {
        try { return JSON.parse(l); } catch { return l; }
      });
      resolve({ code, signal, stdout, stderr, lines, ms: Date.now() - started });
    });
  });
}

/** The messages of the log lines of `target` (all targets when omitted). */
function messages(result, target) {
  return result.lines
    .filter((l) => typeof l === 'object' && (!target || l.target === target))
    .map((l) => `${l.level} ${l.fields.message}`);
}

module.exports = { runChild, messages, root };
