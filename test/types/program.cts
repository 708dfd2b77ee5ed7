// The same module through `require` (a CommonJS program): the declarations of index.d.ts.
import qavrel = require('qavrel');

const config = new qavrel.KafkaClientConfig({ brokers: '127.0.0.1:9092', clientId: 'typed-cjs' });
const producer: qavrel.KafkaProducer = config.createProducer({});
const consumer: qavrel.KafkaConsumer = config.createConsumer({ groupId: 'g' });
const mode: qavrel.CommitMode = qavrel.CommitMode.Async;
const name: qavrel.KafkaEventName = qavrel.KafkaEventName.CommitCallback;

export async function run(): Promise<void> {
  const results: qavrel.DeliveryResult[] = await producer.send({ topic: 't', messages: [{ payload: Buffer.alloc(0) }] });
  const message: qavrel.KafkaMessage | null = await consumer.recv();
  if (message) await consumer.commit(message.topic, message.partition, message.offset + 1, mode);
  console.log(results, name);
}
