// The TAP reporter of node:test, except that the add-on's JSON log lines that a test file writes
// on standard output are held back and shown only when a test of that file fails. Suites that
// provoke errors on purpose (unreachable brokers, refused requests) then keep a green run's
// output to the results, while a failure still comes with every line its file logged.
import { tap } from 'node:test/reporters';

const LOG_LINE = /^\{"timestamp":"[^"]*","level":"[A-Z]+"/;

async function* held(source) {
  const pending = new Map(); // file -> log lines not shown yet
  const failed = new Set();
  for await (const event of source) {
    const file = event.data?.file;
    if (event.type === 'test:stdout' && file !== undefined && !failed.has(file)) {
      const shown = [];
      for (const line of event.data.message.split(/(?<=\n)/)) {
        if (LOG_LINE.test(line)) {
          if (!pending.has(file)) pending.set(file, []);
          pending.get(file).push(line);
        } else {
          shown.push(line);
        }
      }
      if (shown.length) yield { ...event, data: { ...event.data, message: shown.join('') } };
      continue;
    }
    if (event.type === 'test:fail' && file !== undefined && !failed.has(file)) {
      failed.add(file);
      const lines = pending.get(file);
      pending.delete(file);
      if (lines) yield { type: 'test:stdout', data: { file, message: lines.join('') } };
    }
    yield event;
  }
}

export default async function* quietReporter(source) {
  yield* tap(held(source));
}
