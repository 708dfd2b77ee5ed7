// A typed program over the whole surface, through `import`. Never run: test/types.test.js
// type-checks it with `tsc --noEmit`. The @ts-expect-error lines are calls the declarations must
// refuse; one that type-checks makes the check fail.
import qavrel, {
  CommitMode,
  KafkaClientConfig,
  KafkaConsumer,
  KafkaEventName,
  KafkaProducer,
  PartitionPosition,
  SecurityProtocol,
} from 'qavrel';
import type {
  CommitError,
  ConsumerConfiguration,
  DeliveryResult,
  KafkaConfiguration,
  KafkaEvent,
  KafkaMessage,
  OffsetModel,
  ProducerConfiguration,
  ProducerRecord,
  TopicPartition,
  TopicPartitionConfig,
} from 'qavrel';

const protocol: SecurityProtocol = SecurityProtocol.SaslPlaintext;
const settings: KafkaConfiguration = {
  brokers: '127.0.0.1:9092',
  clientId: 'typed',
  securityProtocol: protocol,
  logLevel: 'warn',
  brokerAddressFamily: 'v4',
  configuration: { 'socket.timeout.ms': 10000, 'sasl.username': 'user', 'big.value': 2n ** 60n, skipped: undefined },
};
const config = new KafkaClientConfig(settings);
const back: KafkaConfiguration = config.configuration;
const sameClass: typeof KafkaClientConfig = qavrel.KafkaClientConfig;

const consumerSettings: ConsumerConfiguration = {
  groupId: 'typed-group',
  enableAutoCommit: false,
  fetchMetadataTimeout: 5000,
  configuration: { 'auto.offset.reset': 'earliest' },
};
const consumer: KafkaConsumer = config.createConsumer(consumerSettings);
const producerSettings: ProducerConfiguration = { queueTimeout: 5000, autoFlush: true, configuration: { acks: 'all' } };
const producer: KafkaProducer = config.createProducer(producerSettings);

export async function run(): Promise<number> {
  const start: OffsetModel = { position: PartitionPosition.Beginning };
  const topics: TopicPartitionConfig[] = [
    { topic: 'a', allOffsets: start, createTopic: true, numPartitions: 3, replicas: 1 },
    { topic: 'b', partitionOffset: [{ partition: 0, offset: { offset: 5 } }], createTopic: false },
  ];
  await consumer.subscribe('a');
  await consumer.subscribe(topics);

  const record: ProducerRecord = {
    topic: 'a',
    messages: [{ payload: Buffer.from('v'), key: Buffer.from('k'), headers: { h: Buffer.from('x') } }],
  };
  const sent: DeliveryResult[] = await producer.send(record);
  const failed = sent.filter((r) => r.error !== undefined).map((r) => `${r.error?.code}: ${r.error?.message}`);
  const flushed: DeliveryResult[] = await producer.flush();
  const inFlight: number = producer.inFlightCount();

  consumer.onEvents((error: Error | null, event?: KafkaEvent) => {
    if (error) throw error;
    if (event?.name === KafkaEventName.PostRebalance && event.payload.action === 'assign') {
      const partitions: number[] = event.payload.tpl.flatMap((tp) => tp.partitionOffset.map((po) => po.partition));
      console.log(partitions);
    }
    if (event?.name === KafkaEventName.CommitCallback && event.payload.error !== undefined) {
      const failure: CommitError = event.payload.error;
      console.log(failure.code, failure.message);
    }
  });

  const one: KafkaMessage | null = await consumer.recv();
  if (one !== null) {
    const key: string | undefined = one.key?.toString();
    const header: Buffer | undefined = one.headers.h;
    console.log(one.topic, one.partition, one.offset, one.payload.length, key, header);
    await consumer.commit(one.topic, one.partition, one.offset + 1, CommitMode.Sync);
  }
  const batch: KafkaMessage[] = await consumer.recvBatch(100, 1000);
  await consumer.commit('a', 0, 10, 'Async');

  const assigned: TopicPartition[] = consumer.assignment();
  const subscribed: TopicPartition[] = consumer.getSubscription();
  const position: PartitionPosition | undefined = assigned[0]?.partitionOffset[0]?.offset.position;
  consumer.pause();
  consumer.resume();
  consumer.seek('a', 0, { offset: 0 });
  consumer.seek('a', 0, { position: 'End' }, 500);
  consumer.seek('a', 0, { position: PartitionPosition.Stored }, null);
  const own: ConsumerConfiguration = consumer.getConfig();
  consumer.unsubscribe();
  await consumer.disconnect();

  // @ts-expect-error the consumer is made by createConsumer only
  new KafkaConsumer();
  // @ts-expect-error the producer is made by createProducer only
  new KafkaProducer();
  // @ts-expect-error a commit needs its mode
  await consumer.commit('a', 0, 1);
  // @ts-expect-error not a CommitMode
  await consumer.commit('a', 0, 1, 'Later');
  // @ts-expect-error recvBatch takes a size and a time-out
  await consumer.recvBatch(10);
  // @ts-expect-error a seek offset is an OffsetModel
  consumer.seek('a', 0, 5);
  // @ts-expect-error not a PartitionPosition
  consumer.seek('a', 0, { position: 'Start' });
  // @ts-expect-error a payload is a Buffer
  await producer.send({ topic: 'a', messages: [{ payload: 'text' }] });
  // @ts-expect-error groupId is required
  config.createConsumer({});
  // @ts-expect-error not a SecurityProtocol
  new KafkaClientConfig({ brokers: 'b', clientId: 'c', securityProtocol: 'Tls' });
  // @ts-expect-error a subscription is a name or a list of topic configurations
  await consumer.subscribe({ topic: 'a' });
  // @ts-expect-error configuration values are JSON values
  config.createProducer({ configuration: { 'linger.ms': () => 5 } });
  // @ts-expect-error the configuration getter is read-only
  config.configuration = settings;

  return [back, sameClass, failed, flushed, inFlight, batch, subscribed, position, own].length;
}
