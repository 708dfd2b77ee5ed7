import { KafkaClientConfig } from 'qavrel';

// node examples/produce.mjs [brokers] [topic]   (the topic must exist)
const [brokers = '127.0.0.1:9092', topic = 'events'] = process.argv.slice(2);

const config = new KafkaClientConfig({ brokers, clientId: 'example', logLevel: 'warn' });
const producer = config.createProducer({ queueTimeout: 5000 });
const results = await producer.send({
  topic,
  messages: [{ payload: Buffer.from('hello'), key: Buffer.from('k'), headers: { source: Buffer.from('demo') } }],
});
console.log(results);
// [ { topic: 'events', partition: 0, offset: 42 } ]; a failed message also carries `error: { code, message }`
