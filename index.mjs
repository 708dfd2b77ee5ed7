// The ES module entry: the same add-on as index.js, with named exports.
import { createRequire } from 'node:module';

const qavrel = createRequire(import.meta.url)('./index.js');

export const {
  KafkaEventName,
  SecurityProtocol,
  CommitMode,
  PartitionPosition,
  KafkaClientConfig,
  KafkaConsumer,
  KafkaProducer,
} = qavrel;
export default qavrel;
