// Type declarations of qavrel, an Apache Kafka client for Node.js over librdkafka.
//
// Every failing call throws (or rejects with) an Error whose `message` is the reason and whose
// `code` is a Node-API status name such as "InvalidArg" or "GenericFailure".

/// <reference types="node" />

// ---- Enums: each exported object maps every name to the same string. ----

/** The kind of a consumer-group event given to an `onEvents` callback. */
export type KafkaEventName = 'PreRebalance' | 'PostRebalance' | 'CommitCallback';
export declare const KafkaEventName: {
  readonly PreRebalance: 'PreRebalance';
  readonly PostRebalance: 'PostRebalance';
  readonly CommitCallback: 'CommitCallback';
};

/** librdkafka's "security.protocol": plaintext, ssl, sasl_plaintext, sasl_ssl. */
export type SecurityProtocol = 'Plaintext' | 'Ssl' | 'SaslPlaintext' | 'SaslSsl';
export declare const SecurityProtocol: {
  readonly Plaintext: 'Plaintext';
  readonly Ssl: 'Ssl';
  readonly SaslPlaintext: 'SaslPlaintext';
  readonly SaslSsl: 'SaslSsl';
};

/**
 * A symbolic place in a partition: its first offset (Beginning), its end (End), the group's
 * committed offset (Stored) or no offset (Invalid).
 */
export type PartitionPosition = 'Beginning' | 'End' | 'Stored' | 'Invalid';
export declare const PartitionPosition: {
  readonly Beginning: 'Beginning';
  readonly End: 'End';
  readonly Stored: 'Stored';
  readonly Invalid: 'Invalid';
};

/** Whether `commit` waits for the group coordinator's answer (Sync) or not (Async). */
export type CommitMode = 'Sync' | 'Async';
export declare const CommitMode: {
  readonly Sync: 'Sync';
  readonly Async: 'Async';
};

// ---- Configuration records ----

/**
 * A value of a librdkafka property. Strings go to librdkafka unchanged, null as "null", booleans
 * as "true"/"false", numbers in decimal, arrays and objects as compact JSON. Read back (the
 * `configuration` getter, `getConfig`), an integer beyond 2^53 - 1 in magnitude is a BigInt.
 */
export type JsonValue =
  | null
  | boolean
  | number
  | bigint
  | string
  | JsonValue[]
  | { [key: string]: JsonValue | undefined };

/** librdkafka properties by name ("acks", "auto.offset.reset", ...); an undefined value is skipped. */
export interface ConfigurationMap {
  [property: string]: JsonValue | undefined;
}

/** The argument of `new KafkaClientConfig(...)`. */
export interface KafkaConfiguration {
  /** "bootstrap.servers": comma-separated host:port list. */
  brokers: string;
  /** "client.id". */
  clientId: string;
  securityProtocol?: SecurityProtocol;
  /** Further librdkafka properties, shared by every consumer and producer of this config. */
  configuration?: ConfigurationMap;
  /** "trace", "debug", "info", "warn" or "error" (any case), or 1 (error) to 5 (trace); error when absent. */
  logLevel?: string;
  /** "broker.address.family": "v4" (when absent), "v6" or "any". */
  brokerAddressFamily?: string;
}

/** The argument of `createConsumer`, and the result of `getConfig`. */
export interface ConsumerConfiguration {
  /** "group.id". */
  groupId: string;
  /** "enable.auto.commit". */
  enableAutoCommit?: boolean;
  /** librdkafka properties laid over the client's. */
  configuration?: ConfigurationMap;
  /**
   * Milliseconds for the metadata requests of `subscribe`; 2000 when absent. A negative value
   * counts as 0, and a value above 2147483647 (about 24.8 days) as 2147483647.
   */
  fetchMetadataTimeout?: number;
}

/** The argument of `createProducer`. */
export interface ProducerConfiguration {
  /** Milliseconds that the flush after a `send` (and `flush`) may take; 5000 when absent. */
  queueTimeout?: number;
  /** Whether `send` flushes and resolves with the outcomes of its messages; true when absent. */
  autoFlush?: boolean;
  /** librdkafka properties laid over the client's. */
  configuration?: ConfigurationMap;
}

// ---- Offsets and partition lists ----

/**
 * Where to stand in a partition: a `position`, which wins when both are given, or an `offset`
 * (0 or more); neither means Stored. One given by the module has exactly one of the two.
 */
export interface OffsetModel {
  offset?: number;
  position?: PartitionPosition;
}

/** One partition and where to stand in it. */
export interface PartitionOffset {
  partition: number;
  offset: OffsetModel;
}

/** One topic with partitions, as `assignment`, `getSubscription` and events report them. */
export interface TopicPartition {
  topic: string;
  partitionOffset: PartitionOffset[];
}

/** One topic of a `subscribe` call. */
export interface TopicPartitionConfig {
  topic: string;
  /** A starting offset for every partition of the topic; wins over `partitionOffset`. */
  allOffsets?: OffsetModel;
  /** Starting offsets of single partitions. */
  partitionOffset?: PartitionOffset[];
  /** false: the topic is never created; true or absent: it is created when missing. */
  createTopic?: boolean;
  /** Partition count of a topic that is created; the brokers' default when absent. */
  numPartitions?: number;
  /** Replication factor of a topic that is created; the brokers' default when absent, never above the broker count. */
  replicas?: number;
}

// ---- Consumed messages and events ----

/** A message that `recv` or `recvBatch` received. */
export interface KafkaMessage {
  /** Empty when the message has none. */
  payload: Buffer;
  /** Absent when the message has no key. */
  key?: Buffer;
  /**
   * One value per header name (the last one of a repeated name). A name that is not valid UTF-8
   * comes with U+FFFD in place of each invalid sequence.
   */
  headers: Record<string, Buffer>;
  topic: string;
  partition: number;
  offset: number;
}

/** Why an offset commit failed: librdkafka's error code and its text. */
export interface CommitError {
  code: number;
  /** For example "Consumer commit error: GroupAuthorizationFailed (Broker: Group authorization failed)". */
  message: string;
}

export interface KafkaEventPayload {
  /** Only on rebalance events. */
  action?: 'assign' | 'revoke';
  /** The partitions assigned or revoked, or the offsets that were to be committed. */
  tpl: TopicPartition[];
  /** Only on a CommitCallback event whose commit failed. */
  error?: CommitError;
}

/** A consumer-group event: a rebalance or the outcome of an offset commit. */
export interface KafkaEvent {
  name: KafkaEventName;
  payload: KafkaEventPayload;
}

/**
 * Called node-style with (null, event) for each event, or with a single Error when an event could
 * not be converted.
 */
export type KafkaEventCallback = (error: Error | null, event?: KafkaEvent) => void;

// ---- Producing ----

/** One message of a `send`. */
export interface MessageProducer {
  payload: Buffer;
  key?: Buffer;
  headers?: Record<string, Buffer>;
}

/** The argument of `send`: messages for one topic. */
export interface ProducerRecord {
  topic: string;
  messages: MessageProducer[];
}

/** Why a message was not stored: librdkafka's error code (-1 when there is none) and its text. */
export interface DeliveryError {
  code: number;
  message: string;
}

/** Where one message was stored, or, with `error`, why it was not. */
export interface DeliveryResult {
  topic: string;
  partition: number;
  offset: number;
  /** Present only for a message that failed. */
  error?: DeliveryError;
}

// ---- Classes ----

/** Client settings; talks to no broker itself, but makes consumers and producers. */
export declare class KafkaClientConfig {
  constructor(configuration: KafkaConfiguration);
  /** The record given to the constructor. */
  readonly configuration: KafkaConfiguration;
  createConsumer(configuration: ConsumerConfiguration): KafkaConsumer;
  createProducer(configuration: ProducerConfiguration): KafkaProducer;
}

/** A consumer of one group; made only by `KafkaClientConfig.createConsumer`. */
export declare class KafkaConsumer {
  private constructor();
  /**
   * Subscribes to a topic name or to a list of topic configurations, creating missing topics
   * first and placing the starting offsets that the entries give, all entries' in one assignment.
   * Rejects when the broker refuses to create a topic (one that exists already is fine), and,
   * before anything is done, when a starting offset is negative.
   */
  subscribe(topics: string | TopicPartitionConfig[]): Promise<void>;
  /** Ends the subscription (and the assignment). */
  unsubscribe(): void;
  /**
   * The next message, or null once the consumer is disconnected. Receives pending on one
   * consumer take messages in the order in which they were called.
   */
  recv(): Promise<KafkaMessage | null>;
  /**
   * Up to `size` messages, whatever arrived within `timeoutMs` milliseconds (possibly none);
   * rejects with "Consumer disconnected" when a disconnect comes before the first message.
   */
  recvBatch(size: number, timeoutMs: number): Promise<KafkaMessage[]>;
  /** Stores `offset` as the group's committed offset of the partition (the next one to read). */
  commit(topic: string, partition: number, offset: number, mode: CommitMode): Promise<void>;
  /**
   * Moves the fetch position of an assigned partition. Waits on the JavaScript thread for at most
   * `timeout` ms: 1500 when absent or negative, none for 0, never more than 300000.
   */
  seek(topic: string, partition: number, offset: OffsetModel, timeout?: number | null): void;
  /** Pauses fetching from every assigned partition. */
  pause(): void;
  /** Resumes fetching from every assigned partition. */
  resume(): void;
  assignment(): TopicPartition[];
  getSubscription(): TopicPartition[];
  /** The record given to `createConsumer`. */
  getConfig(): ConsumerConfiguration;
  /**
   * Starts a loop that hands every new group event to `callback` until `disconnect`; while it
   * runs it keeps the process alive.
   */
  onEvents(callback: KafkaEventCallback): void;
  /**
   * Ends every pending and later receive, then leaves the group (with auto-commit on, committing
   * what was received) and ends the event loops; resolves when that is done, after at most the
   * consumer's session.timeout.ms.
   */
  disconnect(): Promise<void>;
}

/** A producer; made only by `KafkaClientConfig.createProducer`. */
export declare class KafkaProducer {
  private constructor();
  /**
   * Hands the messages to librdkafka; with auto-flush on, resolves with one result per message,
   * in message order, otherwise with an empty array.
   */
  send(record: ProducerRecord): Promise<DeliveryResult[]>;
  /**
   * Waits for the messages in flight and resolves with the results that `send` did not collect:
   * those of each `send` in message order, the sends in the order in which their last message was
   * reported.
   */
  flush(): Promise<DeliveryResult[]>;
  /** Messages handed to librdkafka and not yet delivered or failed, plus events not yet served. */
  inFlightCount(): number;
}
