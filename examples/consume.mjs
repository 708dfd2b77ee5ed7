import { KafkaClientConfig } from 'qavrel';

// node examples/consume.mjs [brokers] [topic] [group]   (subscribe creates a missing topic)
const [brokers = '127.0.0.1:9092', topic = 'events', groupId = 'example'] = process.argv.slice(2);

const config = new KafkaClientConfig({ brokers, clientId: 'example', logLevel: 'warn' });
// A new group starts at the topic's beginning; this one commits by hand, after the work is done.
const consumer = config.createConsumer({ groupId, enableAutoCommit: false, configuration: { 'auto.offset.reset': 'earliest' } });
await consumer.subscribe(topic);
const message = await consumer.recv();
console.log(message.partition, message.offset, message.key?.toString(), message.payload.toString());
// 0 42 k hello
await consumer.commit(message.topic, message.partition, message.offset + 1, 'Sync'); // the next one to read
await consumer.disconnect();
