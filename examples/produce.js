'use strict';

// Sends a few keyed messages with headers and prints where each one was stored.
//
//   node examples/produce.js [brokers] [topic]
//
// The topic must exist (bash scripts/kafka.sh create-topic NAME creates one on the test broker).

const { KafkaClientConfig } = require('qavrel');

async function main() {
  const brokers = process.argv[2] || process.env.KAFKA_BROKERS || '127.0.0.1:19092';
  const topic = process.argv[3] || 'qavrel-example';

  const config = new KafkaClientConfig({ brokers, clientId: 'qavrel-example', logLevel: 'warn' });
  const producer = config.createProducer({ queueTimeout: 10_000, configuration: { acks: 'all' } });

  const messages = ['first', 'second', 'third'].map((text, i) => ({
    payload: Buffer.from(text),
    key: Buffer.from(`key-${i}`),
    headers: { source: Buffer.from('examples/produce.js') },
  }));
  const outcomes = await producer.send({ topic, messages });
  for (const o of outcomes) {
    if (o.error) console.log(`failed: ${o.error.message} (${o.error.code})`);
    else console.log(`stored in ${o.topic} partition ${o.partition} at offset ${o.offset}`);
  }
}

main().catch((err) => {
  console.error(`${err.code ?? 'Error'}: ${err.message}`);
  process.exitCode = 1;
});
