/*
 * Turns librdkafka error codes and texts into KafkaError values and renders them as strings. A
 * factory picks a kind and stores with it a code, a cleaned text, a partition or nothing; the
 * accessors and both renderings then switch on that kind to decide which stored field has a
 * meaning. Code-carrying kinds are rendered through code_text, which joins a name from a sorted
 * table here with librdkafka's own description. Configuration errors take a separate path that
 * hides secret values before anything is stored, so the later renderings need no hiding of their
 * own.
 */
#include "rdkafka/kafka_error.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <array>
#include <utility>

#include "rdkafka/sensitive.h"
#include "util/utf8.h"

namespace qavrel::rdkafka {

namespace {

// One row of the lookup table. The name views a string literal, so it stays valid for the whole
// run and rows can be handed out by pointer.
struct CodeName {
  // A plain int rather than librdkafka's enum, so a lookup accepts any number, listed or not.
  int code;
  std::string_view name;
};

// Sorted by code.
constexpr CodeName kCodeNames[] = {
    {-200, "Begin"},
    {-199, "BadMessage"},
    {-198, "BadCompression"},
    {-197, "BrokerDestroy"},
    {-196, "Fail"},
    {-195, "BrokerTransportFailure"},
    {-194, "CriticalSystemResource"},
    {-193, "Resolve"},
    {-192, "MessageTimedOut"},
    {-191, "PartitionEOF"},
    {-190, "UnknownPartition"},
    {-189, "FileSystem"},
    {-188, "UnknownTopic"},
    {-187, "AllBrokersDown"},
    {-186, "InvalidArgument"},
    {-185, "OperationTimedOut"},
    {-184, "QueueFull"},
    {-183, "ISRInsufficient"},
    {-182, "NodeUpdate"},
    {-181, "SSL"},
    {-180, "WaitingForCoordinator"},
    {-179, "UnknownGroup"},
    {-178, "InProgress"},
    {-177, "PreviousInProgress"},
    {-176, "ExistingSubscription"},
    {-175, "AssignPartitions"},
    {-174, "RevokePartitions"},
    {-173, "Conflict"},
    {-172, "State"},
    {-171, "UnknownProtocol"},
    {-170, "NotImplemented"},
    {-169, "Authentication"},
    {-168, "NoOffset"},
    {-167, "Outdated"},
    {-166, "TimedOutQueue"},
    {-165, "UnsupportedFeature"},
    {-164, "WaitCache"},
    {-163, "Interrupted"},
    {-162, "KeySerialization"},
    {-161, "ValueSerialization"},
    {-160, "KeyDeserialization"},
    {-159, "ValueDeserialization"},
    {-158, "Partial"},
    {-157, "ReadOnly"},
    {-156, "NoEnt"},
    {-155, "Underflow"},
    {-154, "InvalidType"},
    {-153, "Retry"},
    {-152, "PurgeQueue"},
    {-151, "PurgeInflight"},
    {-150, "Fatal"},
    {-149, "Inconsistent"},
    {-148, "GaplessGuarantee"},
    {-147, "PollExceeded"},
    {-146, "UnknownBroker"},
    {-145, "NotConfigured"},
    {-144, "Fenced"},
    {-143, "Application"},
    {-142, "AssignmentLost"},
    {-141, "Noop"},
    {-140, "AutoOffsetReset"},
    {-139, "LogTruncation"},
    {-138, "InvalidDifferentRecord"},
    {-137, "DestroyBroker"},
    {-100, "End"},
    {-1, "Unknown"},
    {0, "NoError"},
    {1, "OffsetOutOfRange"},
    {2, "InvalidMessage"},
    {3, "UnknownTopicOrPartition"},
    {4, "InvalidMessageSize"},
    {5, "LeaderNotAvailable"},
    {6, "NotLeaderForPartition"},
    {7, "RequestTimedOut"},
    {8, "BrokerNotAvailable"},
    {9, "ReplicaNotAvailable"},
    {10, "MessageSizeTooLarge"},
    {11, "StaleControllerEpoch"},
    {12, "OffsetMetadataTooLarge"},
    {13, "NetworkException"},
    {14, "CoordinatorLoadInProgress"},
    {15, "CoordinatorNotAvailable"},
    {16, "NotCoordinator"},
    {17, "InvalidTopic"},
    {18, "MessageBatchTooLarge"},
    {19, "NotEnoughReplicas"},
    {20, "NotEnoughReplicasAfterAppend"},
    {21, "InvalidRequiredAcks"},
    {22, "IllegalGeneration"},
    {23, "InconsistentGroupProtocol"},
    {24, "InvalidGroupId"},
    {25, "UnknownMemberId"},
    {26, "InvalidSessionTimeout"},
    {27, "RebalanceInProgress"},
    {28, "InvalidCommitOffsetSize"},
    {29, "TopicAuthorizationFailed"},
    {30, "GroupAuthorizationFailed"},
    {31, "ClusterAuthorizationFailed"},
    {32, "InvalidTimestamp"},
    {33, "UnsupportedSASLMechanism"},
    {34, "IllegalSASLState"},
    {35, "UnsupportedVersion"},
    {36, "TopicAlreadyExists"},
    {37, "InvalidPartitions"},
    {38, "InvalidReplicationFactor"},
    {39, "InvalidReplicaAssignment"},
    {40, "InvalidConfig"},
    {41, "NotController"},
    {42, "InvalidRequest"},
    {43, "UnsupportedForMessageFormat"},
    {44, "PolicyViolation"},
    {45, "OutOfOrderSequenceNumber"},
    {46, "DuplicateSequenceNumber"},
    {47, "InvalidProducerEpoch"},
    {48, "InvalidTransactionalState"},
    {49, "InvalidProducerIdMapping"},
    {50, "InvalidTransactionTimeout"},
    {51, "ConcurrentTransactions"},
    {52, "TransactionCoordinatorFenced"},
    {53, "TransactionalIdAuthorizationFailed"},
    {54, "SecurityDisabled"},
    {55, "OperationNotAttempted"},
    {56, "KafkaStorageError"},
    {57, "LogDirNotFound"},
    {58, "SaslAuthenticationFailed"},
    {59, "UnknownProducerId"},
    {60, "ReassignmentInProgress"},
    {61, "DelegationTokenAuthDisabled"},
    {62, "DelegationTokenNotFound"},
    {63, "DelegationTokenOwnerMismatch"},
    {64, "DelegationTokenRequestNotAllowed"},
    {65, "DelegationTokenAuthorizationFailed"},
    {66, "DelegationTokenExpired"},
    {67, "InvalidPrincipalType"},
    {68, "NonEmptyGroup"},
    {69, "GroupIdNotFound"},
    {70, "FetchSessionIdNotFound"},
    {71, "InvalidFetchSessionEpoch"},
    {72, "ListenerNotFound"},
    {73, "TopicDeletionDisabled"},
    {74, "FencedLeaderEpoch"},
    {75, "UnknownLeaderEpoch"},
    {76, "UnsupportedCompressionType"},
    {77, "StaleBrokerEpoch"},
    {78, "OffsetNotAvailable"},
    {79, "MemberIdRequired"},
    {80, "PreferredLeaderNotAvailable"},
    {81, "GroupMaxSizeReached"},
    {82, "FencedInstanceId"},
    {83, "EligibleLeadersNotAvailable"},
    {84, "ElectionNotNeeded"},
    {85, "NoReassignmentInProgress"},
    {86, "GroupSubscribedToTopic"},
    {87, "InvalidRecord"},
    {88, "UnstableOffsetCommit"},
    {89, "ThrottlingQuotaExceeded"},
    {90, "ProducerFenced"},
    {91, "ResourceNotFound"},
    {92, "DuplicateResource"},
    {93, "UnacceptableCredential"},
    {94, "InconsistentVoterSet"},
    {95, "InvalidUpdateVersion"},
    {96, "FeatureUpdateFailed"},
    {97, "PrincipalDeserializationFailure"},
    {100, "UnknownTopicId"},
    {110, "FencedMemberEpoch"},
    {111, "UnreleasedInstanceId"},
    {112, "UnsupportedAssignor"},
    {113, "StaleMemberEpoch"},
    {117, "UnknownSubscriptionId"},
    {118, "TelemetryTooLarge"},
    {129, "RebootstrapRequired"},
    {130, "EndAll"},
};

// Binary search, so it relies on the table being in ascending order with each code once: a row
// added out of place can make itself or its neighbours impossible to find. Returns null for a code
// without a row.
const CodeName* find_code(int code) {
  const auto* end = std::end(kCodeNames);
  // Finds the first row whose code is not below the one sought, which may be a different code or
  // the end of the table.
  const auto* it = std::lower_bound(std::begin(kCodeNames), end, code,
                                    [](const CodeName& entry, int c) { return entry.code < c; });
  // Both checks are needed. Code 98 lands on the row for 100 and fails the comparison; code 131 is
  // past the last row, 130, and gives the end, which must not be dereferenced.
  return it != end && it->code == code ? it : nullptr;
}

}  // namespace

// Listed means present in the table above; librdkafka is not asked.
bool is_listed_code(int code) { return find_code(code) != nullptr; }

// Does not fail on an unlisted code but keeps its number in the result: 3 gives
// "UnknownTopicOrPartition", 98 gives "UnknownError(98)".
std::string code_name(int code) {
  if (const CodeName* entry = find_code(code)) return std::string(entry->name);
  return "UnknownError(" + std::to_string(code) + ")";
}

// The description comes from librdkafka, but only for codes in the table; the others get a fixed
// text, so a number without a row is not cast to the enum or passed to the library.
std::string code_description(int code) {
  if (!is_listed_code(code)) return "Unknown error";
  return utf8_lossy(rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(code)));
}

// The form used by each rendering that shows a code. For the unlisted code 98 it gives
// "UnknownError(98) (Unknown error)".
std::string code_text(int code) { return code_name(code) + " (" + code_description(code) + ")"; }

// Common path of the factories that take a code. The code is stored unchecked, so 0 or an unlisted
// number is kept as given and only interpreted when rendered. A kind built here must also have a
// case in code(), or its code is not reported.
KafkaError KafkaError::with_code(Kind kind, int code) {
  KafkaError e(kind);
  e.code_ = code;
  return e;
}

// Common path of the factories that take a text. The text goes through utf8_lossy once, on the way
// in, so the renderings can append it directly.
KafkaError KafkaError::with_text(Kind kind, std::string text) {
  KafkaError e(kind);
  e.text_ = utf8_lossy(text);
  return e;
}

KafkaError KafkaError::admin_op_creation(std::string text) {
  return with_text(Kind::AdminOpCreation, std::move(text));
}
KafkaError KafkaError::admin_op(int code) { return with_code(Kind::AdminOp, code); }
// The kind is the whole content here: no code, text or partition is set, and the renderings use
// fixed strings.
KafkaError KafkaError::canceled() { return KafkaError(Kind::Canceled); }

namespace {

// librdkafka quotes a refused value in some of its messages ("Invalid value \"x\" for
// configuration property ..."): a hidden value is hidden there too.
void hide_quoted(std::string& message, std::string_view value) {
  // An empty value would be searched for as a bare pair of quotes, and each empty quoted string in
  // the message would be replaced although it hides nothing.
  if (value.empty()) return;
  // Adds the surrounding quotes. Matching them along with the value keeps a short value from being
  // replaced inside ordinary words: "a" in quotes matches, the letter in "value" does not.
  auto in_quotes = [](std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return out;
  };
  const std::string quoted = in_quotes(value);
  // The replacement has its own quotes, so the message keeps its shape.
  const std::string hidden = in_quotes(kRedacted);
  // The search resumes behind the inserted text, not at the match. Otherwise a value equal to the
  // replacement text would be found again at the same place and the loop would not end.
  for (size_t at = message.find(quoted); at != std::string::npos; at = message.find(quoted, at + hidden.size())) {
    // The two lengths may differ. With the value ab in a message starting with Invalid value "ab",
    // the match is at 14 and covers 4 characters; the next search starts at 14 plus the
    // replacement's length.
    message.replace(at, quoted.size(), hidden);
  }
}

}  // namespace

// The property name alone decides whether the value is hidden. The name itself is stored and shown
// in either case, so the error still tells which setting was refused.
KafkaError KafkaError::client_configuration(std::string message, std::string name,
                                            std::string value) {
  const bool hidden = looks_secret(name);
  // Must come before with_text: that call takes the message over and may change bytes that are not
  // valid UTF-8, after which the raw value might no longer match.
  if (hidden) hide_quoted(message, value);
  KafkaError e = with_text(Kind::ClientConfiguration, std::move(message));
  // The value is stored a second time, apart from the message, and short_form prints both, so it
  // has to be hidden here as well.
  e.shown_value_ = utf8_lossy(hidden ? kRedacted : std::string_view(value));
  e.property_ = utf8_lossy(name);
  return e;
}

KafkaError KafkaError::client_creation(std::string text) {
  return with_text(Kind::ClientCreation, std::move(text));
}
KafkaError KafkaError::consumer_commit(int code) { return with_code(Kind::ConsumerCommit, code); }
KafkaError KafkaError::consumer_queue_close(int code) {
  return with_code(Kind::ConsumerQueueClose, code);
}
KafkaError KafkaError::flush(int code) { return with_code(Kind::Flush, code); }
KafkaError KafkaError::global(int code) { return with_code(Kind::Global, code); }
KafkaError KafkaError::group_list_fetch(int code) { return with_code(Kind::GroupListFetch, code); }
KafkaError KafkaError::message_consumption(int code) {
  return with_code(Kind::MessageConsumption, code);
}
KafkaError KafkaError::message_consumption_fatal(int code) {
  return with_code(Kind::MessageConsumptionFatal, code);
}
KafkaError KafkaError::message_production(int code) {
  return with_code(Kind::MessageProduction, code);
}
KafkaError KafkaError::metadata_fetch(int code) { return with_code(Kind::MetadataFetch, code); }
KafkaError KafkaError::no_message_received() { return KafkaError(Kind::NoMessageReceived); }
KafkaError KafkaError::nul() { return KafkaError(Kind::Nul); }
KafkaError KafkaError::offset_fetch(int code) { return with_code(Kind::OffsetFetch, code); }

// Carries the partition in place of a code, so code() is empty for this kind and partition() is
// the accessor to use.
KafkaError KafkaError::partition_eof(int32_t partition) {
  KafkaError e(Kind::PartitionEOF);
  e.partition_ = partition;
  return e;
}

KafkaError KafkaError::pause_resume(std::string text) {
  return with_text(Kind::PauseResume, std::move(text));
}
KafkaError KafkaError::rebalance(int code) { return with_code(Kind::Rebalance, code); }
KafkaError KafkaError::seek(std::string text) { return with_text(Kind::Seek, std::move(text)); }
KafkaError KafkaError::set_partition_offset(int code) {
  return with_code(Kind::SetPartitionOffset, code);
}
KafkaError KafkaError::store_offset(int code) { return with_code(Kind::StoreOffset, code); }
KafkaError KafkaError::subscription(std::string text) {
  return with_text(Kind::Subscription, std::move(text));
}
KafkaError KafkaError::transaction(std::string object_text) {
  return with_text(Kind::Transaction, std::move(object_text));
}
KafkaError KafkaError::mock_cluster(int code) { return with_code(Kind::MockCluster, code); }

// Lists the kinds whose factories go through with_code. For the rest the result is empty rather
// than 0, so a missing code cannot be taken for "NoError".
std::optional<int> KafkaError::code() const {
  switch (kind_) {
    case Kind::AdminOp:
    case Kind::ConsumerCommit:
    case Kind::ConsumerQueueClose:
    case Kind::Flush:
    case Kind::Global:
    case Kind::GroupListFetch:
    case Kind::MessageConsumption:
    case Kind::MessageConsumptionFatal:
    case Kind::MessageProduction:
    case Kind::MetadataFetch:
    case Kind::OffsetFetch:
    case Kind::Rebalance:
    case Kind::SetPartitionOffset:
    case Kind::StoreOffset:
    case Kind::MockCluster:
      return code_;
    // A new kind that carries a code also ends up here, without a compiler warning, until it is
    // added to the cases above.
    default:
      return std::nullopt;
  }
}

// Empty for the other kinds, so that a partition nobody set is not read as a real one.
std::optional<int32_t> KafkaError::partition() const {
  if (kind_ == Kind::PartitionEOF) return partition_;
  return std::nullopt;
}

// The switch has no default, which lets a compiler with switch warnings on point out a kind that
// has no text yet.
std::string KafkaError::short_form() const {
  switch (kind_) {
    case Kind::AdminOpCreation: return "Admin operation creation error: " + text_;
    case Kind::AdminOp: return "Admin operation error: " + code_text(code_);
    case Kind::Canceled: return "KafkaError (Client dropped)";
    case Kind::ClientConfiguration:
      // Message, property and value are joined by single spaces: "bad", "p" and "v" give "Client
      // config error: bad p v".
      return "Client config error: " + text_ + " " + property_ + " " + shown_value_;
    case Kind::ClientCreation: return "Client creation error: " + text_;
    case Kind::ConsumerCommit: return "Consumer commit error: " + code_text(code_);
    case Kind::ConsumerQueueClose: return "Consumer queue close error: " + code_text(code_);
    case Kind::Flush: return "Flush error: " + code_text(code_);
    case Kind::Global: return "Global error: " + code_text(code_);
    case Kind::GroupListFetch: return "Group list fetch error: " + code_text(code_);
    case Kind::MessageConsumption: return "Message consumption error: " + code_text(code_);
    case Kind::MessageConsumptionFatal:
      return "(Fatal) Message consumption error: " + code_text(code_);
    case Kind::MessageProduction: return "Message production error: " + code_text(code_);
    case Kind::MetadataFetch: return "Meta data fetch error: " + code_text(code_);
    case Kind::NoMessageReceived: return "No message received within the given poll interval";
    case Kind::Nul: return "FFI nul error";
    case Kind::OffsetFetch: return "Offset fetch error: " + code_text(code_);
    case Kind::PartitionEOF: return "Partition EOF: " + std::to_string(partition_);
    case Kind::PauseResume: return "Pause/resume error: " + text_;
    case Kind::Rebalance: return "Rebalance error: " + code_text(code_);
    case Kind::Seek: return "Seek error: " + text_;
    case Kind::SetPartitionOffset: return "Set partition offset error: " + code_text(code_);
    case Kind::StoreOffset: return "Store offset error: " + code_text(code_);
    case Kind::Subscription: return "Subscription error: " + text_;
    case Kind::Transaction: return "Transaction error: " + text_;
    case Kind::MockCluster: return "Mock cluster error: " + code_text(code_);
  }
  // Reached only if the kind matches no case; without it, control would run off the end of a
  // function that returns a value.
  return {};
}

// Wraps short_form by default, so most kinds need their wording in one place only. Canceled is
// passed through because its short text already has the wrapper, and wrapping it again would
// double it.
std::string KafkaError::long_form() const {
  switch (kind_) {
    // The debug texts of these kinds do not follow the "KafkaError (...)" wrapping of the rest.
    case Kind::Canceled:
    case Kind::NoMessageReceived:
      return short_form();
    // Differs from the short text in one word, "null" against "nul", so it cannot be built from
    // short_form.
    case Kind::Nul: return "FFI null error";
    case Kind::MessageConsumptionFatal:
      // The fatal mark stands outside the wrapper here, while in the short text it is simply the
      // prefix.
      return "(Fatal) KafkaError (Message consumption error: " + code_text(code_) + ")";
    // Spelled "Metadata" here and "Meta data" in the short text, hence its own case.
    case Kind::MetadataFetch: return "KafkaError (Metadata fetch error: " + code_text(code_) + ")";
    default: return "KafkaError (" + short_form() + ")";
  }
}

// Gives the bare kind, without code or text. The views point to string literals, so the caller may
// keep them.
std::string_view kind_name(KafkaError::Kind kind) {
  using Kind = KafkaError::Kind;
  switch (kind) {
    case Kind::AdminOpCreation: return "AdminOpCreation";
    case Kind::AdminOp: return "AdminOp";
    case Kind::Canceled: return "Canceled";
    case Kind::ClientConfiguration: return "ClientConfiguration";
    case Kind::ClientCreation: return "ClientCreation";
    case Kind::ConsumerCommit: return "ConsumerCommit";
    case Kind::ConsumerQueueClose: return "ConsumerQueueClose";
    case Kind::Flush: return "Flush";
    case Kind::Global: return "Global";
    case Kind::GroupListFetch: return "GroupListFetch";
    case Kind::MessageConsumption: return "MessageConsumption";
    case Kind::MessageConsumptionFatal: return "MessageConsumptionFatal";
    case Kind::MessageProduction: return "MessageProduction";
    case Kind::MetadataFetch: return "MetadataFetch";
    case Kind::NoMessageReceived: return "NoMessageReceived";
    case Kind::Nul: return "Nul";
    case Kind::OffsetFetch: return "OffsetFetch";
    case Kind::PartitionEOF: return "PartitionEOF";
    case Kind::PauseResume: return "PauseResume";
    case Kind::Rebalance: return "Rebalance";
    case Kind::Seek: return "Seek";
    case Kind::SetPartitionOffset: return "SetPartitionOffset";
    case Kind::StoreOffset: return "StoreOffset";
    case Kind::Subscription: return "Subscription";
    case Kind::Transaction: return "Transaction";
    case Kind::MockCluster: return "MockCluster";
  }
  // Fallback for a value outside the cases, such as an integer cast to the enum.
  return "Unknown";
}

}  // namespace qavrel::rdkafka
