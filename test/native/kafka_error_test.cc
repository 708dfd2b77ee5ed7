#include <librdkafka/rdkafka.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kafka/errors.h"
#include "rdkafka/kafka_error.h"
#include "rdkafka/sensitive.h"
#include "util/utf8.h"

namespace qavrel {
namespace {

using kafka::ChainedError;
using rdkafka::KafkaError;
using Kind = rdkafka::KafkaError::Kind;

// The text of code -185 in the shape "Name (description)", shared by the tests below.
constexpr const char* kTimedOut = "OperationTimedOut (Local: Timed out)";

TEST(KafkaErrorCode, NamesAcrossTheWholeTableAndItsGaps) {
  struct Case { int code; const char* name; };
  // The edges of each range are tested together with their neighbours: -200 and -100 are listed
  // while -201 and -99 are not, and 100 stands alone between the gaps at 99 and 101. A code in a
  // gap keeps its number in the name, so it can still be told apart.
  const Case cases[] = {
      {-201, "UnknownError(-201)"},
      {-200, "Begin"},
      {-199, "BadMessage"},
      {-192, "MessageTimedOut"},
      {-191, "PartitionEOF"},
      {-185, "OperationTimedOut"},
      {-181, "SSL"},
      {-183, "ISRInsufficient"},
      {-156, "NoEnt"},
      {-138, "InvalidDifferentRecord"},
      {-137, "DestroyBroker"},
      {-136, "UnknownError(-136)"},
      {-101, "UnknownError(-101)"},
      {-100, "End"},
      {-99, "UnknownError(-99)"},
      {-2, "UnknownError(-2)"},
      {-1, "Unknown"},
      {0, "NoError"},
      {1, "OffsetOutOfRange"},
      {33, "UnsupportedSASLMechanism"},
      {58, "SaslAuthenticationFailed"},
      {97, "PrincipalDeserializationFailure"},
      {98, "UnknownError(98)"},
      {99, "UnknownError(99)"},
      {100, "UnknownTopicId"},
      {101, "UnknownError(101)"},
      {109, "UnknownError(109)"},
      {110, "FencedMemberEpoch"},
      {113, "StaleMemberEpoch"},
      {114, "UnknownError(114)"},
      {116, "UnknownError(116)"},
      {117, "UnknownSubscriptionId"},
      {118, "TelemetryTooLarge"},
      {119, "UnknownError(119)"},
      {128, "UnknownError(128)"},
      {129, "RebootstrapRequired"},
      {130, "EndAll"},
      {131, "UnknownError(131)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rdkafka::code_name(c.code), c.name) << c.code;
    // The expected answer follows from the name: `rfind(prefix, 0)` is 0 only if the name begins
    // with the prefix. The parenthesis matters, because -1 is a listed code that is named plain
    // "Unknown".
    EXPECT_EQ(rdkafka::is_listed_code(c.code), std::string(c.name).rfind("UnknownError(", 0) != 0)
        << c.code;
  }
}

TEST(KafkaErrorCode, DescriptionsComeFromLibrdkafka) {
  struct Case { int code; const char* description; };
  // 98 and -136 lie in gaps of the table and 1000 lies beyond it. All three share one description,
  // unlike their names, which contain the number.
  const Case cases[] = {
      {-185, "Local: Timed out"},
      {-192, "Local: Message timed out"},
      {-172, "Local: Erroneous state"},
      {0, "Success"},
      {98, "Unknown error"},
      {-136, "Unknown error"},
      {1000, "Unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(rdkafka::code_description(c.code), c.description) << c.code;

  // A listed code that this librdkafka does not know still gets librdkafka's own text.
  EXPECT_EQ(rdkafka::code_description(110), rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(110)));

  // `code_text` joins name and description. For an unlisted code both halves say unknown, but the
  // first still shows which code it was.
  EXPECT_EQ(rdkafka::code_text(-185), kTimedOut);
  EXPECT_EQ(rdkafka::code_text(3), "UnknownTopicOrPartition (Broker: Unknown topic or partition)");
  EXPECT_EQ(rdkafka::code_text(99), "UnknownError(99) (Unknown error)");
  EXPECT_EQ(rdkafka::KafkaErrorCode(RD_KAFKA_RESP_ERR__TIMED_OUT).text(), kTimedOut);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::string R(kReplacementCharacter);
  // Some literals are split after a hex escape because the escape takes in all hex digits that
  // follow: "\x80b" would be one escape and not a byte and a letter.
  struct Case { std::string in; std::string out; };
  // Bytes that could begin a valid character share one replacement, and the byte that breaks the
  // sequence is looked at afresh: E2 82 'A' gives one replacement and the 'A'. E0 80 80 gives
  // three, because 80 may not follow E0, which leaves E0 on its own and then two stray
  // continuation bytes.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80" "b", "a" + R + "b"},                     // lone continuation byte
      {"\x80\x80", R + R},                              // each stray continuation on its own
      {"\xC3", R},                                      // truncated at the end
      {"\xC3" "A", R + "A"},                            // the byte that breaks it is kept
      {"\xE2\x82", R},                                  // truncated three-byte: one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xF0\x9F\x98", R},                              // truncated four-byte: one replacement
      {"\xC0\x80", R + R},                              // overlong lead is never valid
      {"\xE0\x80\x80", R + R + R},                      // overlong three-byte
      {"\xED\xA0\x80", R + R + R},                      // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},              // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF", R},
      {"\xF1\x80\x80\xE1\x80\xC2" "x", R + R + R + "x"},  // three truncated sequences in a row
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    // Text is valid exactly when the lossy conversion leaves it unchanged, so the cases need no
    // column of their own for it.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(KafkaError, ShortAndLongFormOfEveryKind) {
  const std::string T = kTimedOut;
  struct Case { KafkaError error; Kind kind; std::string short_form; std::string long_form; };
  const auto wrapped = [](const std::string& s) { return "KafkaError (" + s + ")"; };
  std::vector<Case> cases;
  // Without a fourth argument the long form is the short one inside "KafkaError (...)". Kinds that
  // break this pattern pass both texts.
  const auto add = [&](KafkaError e, Kind k, std::string s, std::string l = {}) {
    // Has to come before the next line, which moves `s` away.
    if (l.empty()) l = wrapped(s);
    cases.push_back({std::move(e), k, std::move(s), std::move(l)});
  };
  add(KafkaError::admin_op_creation("bad"), Kind::AdminOpCreation,
      "Admin operation creation error: bad");
  add(KafkaError::admin_op(-185), Kind::AdminOp, "Admin operation error: " + T);
  // The short form has the wrapper already, and the long form must not add a second one.
  add(KafkaError::canceled(), Kind::Canceled, "KafkaError (Client dropped)",
      "KafkaError (Client dropped)");
  // Message, property name and value are joined by spaces. The value shows because "foo" is not a
  // sensitive name.
  add(KafkaError::client_configuration("No such configuration property: \"foo\"", "foo", "bar"),
      Kind::ClientConfiguration, "Client config error: No such configuration property: \"foo\" foo bar");
  add(KafkaError::client_creation("Failed to create thread"), Kind::ClientCreation,
      "Client creation error: Failed to create thread");
  add(KafkaError::consumer_commit(-168), Kind::ConsumerCommit,
      "Consumer commit error: NoOffset (Local: No offset stored)");
  add(KafkaError::consumer_queue_close(-185), Kind::ConsumerQueueClose,
      "Consumer queue close error: " + T);
  add(KafkaError::flush(-185), Kind::Flush, "Flush error: " + T);
  add(KafkaError::global(-185), Kind::Global, "Global error: " + T);
  add(KafkaError::group_list_fetch(-185), Kind::GroupListFetch, "Group list fetch error: " + T);
  add(KafkaError::message_consumption(-185), Kind::MessageConsumption,
      "Message consumption error: " + T);
  // The "(Fatal)" mark stays in front of the wrapper in the long form, so wrapping the short form
  // would put it in the wrong place.
  add(KafkaError::message_consumption_fatal(-185), Kind::MessageConsumptionFatal,
      "(Fatal) Message consumption error: " + T,
      "(Fatal) KafkaError (Message consumption error: " + T + ")");
  add(KafkaError::message_production(10), Kind::MessageProduction,
      "Message production error: MessageSizeTooLarge (Broker: Message size too large)");
  // The short form says "Meta data" and the long form "Metadata", so the long text cannot be
  // derived from the short one.
  add(KafkaError::metadata_fetch(-185), Kind::MetadataFetch, "Meta data fetch error: " + T,
      "KafkaError (Metadata fetch error: " + T + ")");
  add(KafkaError::no_message_received(), Kind::NoMessageReceived,
      "No message received within the given poll interval",
      "No message received within the given poll interval");
  // Here too the forms differ, by "nul" and "null", and neither has the wrapper.
  add(KafkaError::nul(), Kind::Nul, "FFI nul error", "FFI null error");
  add(KafkaError::offset_fetch(-185), Kind::OffsetFetch, "Offset fetch error: " + T);
  // The number is a partition and not an error code, so it is printed as it is and gets no name.
  add(KafkaError::partition_eof(-7), Kind::PartitionEOF, "Partition EOF: -7");
  add(KafkaError::pause_resume("Local: Erroneous state"), Kind::PauseResume,
      "Pause/resume error: Local: Erroneous state");
  add(KafkaError::rebalance(-185), Kind::Rebalance, "Rebalance error: " + T);
  add(KafkaError::seek("Local: Unrepresentable offset"), Kind::Seek,
      "Seek error: Local: Unrepresentable offset");
  add(KafkaError::set_partition_offset(-185), Kind::SetPartitionOffset,
      "Set partition offset error: " + T);
  add(KafkaError::store_offset(-185), Kind::StoreOffset, "Store offset error: " + T);
  add(KafkaError::subscription("Local: Invalid argument or configuration"), Kind::Subscription,
      "Subscription error: Local: Invalid argument or configuration");
  add(KafkaError::transaction("Transactional API not supported"), Kind::Transaction,
      "Transaction error: Transactional API not supported");
  add(KafkaError::mock_cluster(-185), Kind::MockCluster, "Mock cluster error: " + T);

  // MockCluster is the last enumerator, so its value plus one is the number of kinds. A new kind
  // has to go before it for this check to ask for its case.
  ASSERT_EQ(cases.size(), static_cast<size_t>(Kind::MockCluster) + 1) << "a kind lacks a case";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rdkafka::kind_name(c.kind)));
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.short_form(), c.short_form);
    EXPECT_EQ(c.error.long_form(), c.long_form);
  }
}

TEST(KafkaError, CarriesItsPayload) {
  EXPECT_EQ(KafkaError::flush(-185).code(), -185);
  // Zero is a code like any other and must not be confused with having no code, which is
  // `nullopt`.
  EXPECT_EQ(KafkaError::message_consumption_fatal(0).code(), 0);
  EXPECT_EQ(KafkaError::metadata_fetch(3).code(), 3);
  EXPECT_EQ(KafkaError::seek("x").code(), std::nullopt);
  // The same 4 is a partition here and a code in `flush(4)` below; each accessor answers only for
  // the kinds that hold its sort of number.
  EXPECT_EQ(KafkaError::partition_eof(4).code(), std::nullopt);
  EXPECT_EQ(KafkaError::canceled().code(), std::nullopt);
  EXPECT_EQ(KafkaError::transaction("x").code(), std::nullopt);
  EXPECT_EQ(KafkaError::partition_eof(4).partition(), 4);
  EXPECT_EQ(KafkaError::flush(4).partition(), std::nullopt);
  EXPECT_EQ(KafkaError::client_creation("x").text(), "x");
}

TEST(KafkaError, TextPayloadsAreMadeValidUtf8) {
  const std::string R(kReplacementCharacter);
  EXPECT_EQ(KafkaError::client_creation("bad \xFF byte").short_form(),
            "Client creation error: bad " + R + " byte");
  // Message and value are both converted: the cut-off C3 at the end of one and the stray 80 at the
  // end of the other each become one replacement.
  EXPECT_EQ(KafkaError::client_configuration("msg\xC3", "p", "v\x80").short_form(),
            "Client config error: msg" + R + " p v" + R);
}

TEST(SensitiveProperties, ListedNamesAndAnyPasswordOrSecret) {
  // `logged`: hidden in logged settings, which also hide a name that looks secret but that
  // librdkafka does not know (it is logged before librdkafka refuses it).
  struct Case { const char* name; bool sensitive; bool logged; };
  const Case cases[] = {
      {"ssl.key.password", true, true},     {"ssl.key.pem", true, true},       {"ssl_key", true, true},
      {"ssl.key.location", true, true},     {"ssl.keystore.password", true, true}, {"ssl.ca.pem", true, true},
      {"sasl.username", true, true},        {"sasl.password", true, true},     {"sasl.oauthbearer.config", true, true},
      {"sasl.oauthbearer.client.secret", true, true}, {"my.password.file", true, true}, {"secret", true, true},
      {"SASL.PASSWORD", true, true},        {"Sasl.Username", true, true},     {"x.Secret", true, true},
      {"bootstrap.servers", false, false},  {"ssl.ca.location", false, false}, {"sasl.mechanisms", false, false},
      {"sasl.user", false, false},          {"", false, false},
      // Misspelt or unknown secrets: shown by the narrow rule, hidden in the logged settings.
      {"ssl.key", false, true},             {"sasl.passwrd", false, true},     {"my.API_KEY", false, true},
      // Known properties that only look secret keep their values.
      {"ssl.keystore.location", false, false}, {"sasl.kerberos.keytab", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rdkafka::is_sensitive_property(c.name), c.sensitive) << c.name;
    EXPECT_EQ(rdkafka::redacted_value(c.name, "hunter2"), c.logged ? "[redacted]" : "hunter2") << c.name;
  }
  EXPECT_TRUE(rdkafka::is_librdkafka_property("linger.ms"));
  EXPECT_TRUE(rdkafka::is_librdkafka_property("acks"));  // a topic property
  EXPECT_FALSE(rdkafka::is_librdkafka_property("sasl.passwrd"));
  EXPECT_FALSE(rdkafka::is_librdkafka_property(std::string_view("linger.ms\0x", 11)));
}

TEST(SensitiveProperties, ClientConfigurationErrorHidesTheValue) {
  const auto error = KafkaError::client_configuration(
      "Java TrustStores are not supported, use `ssl.ca.location` and a certificate file instead.",
      "sasl.password", "hunter2");
  // Checked on both forms, since each of them can end up in an error message or a log.
  EXPECT_EQ(error.short_form().find("hunter2"), std::string::npos);
  EXPECT_EQ(error.long_form(),
            "KafkaError (Client config error: Java TrustStores are not supported, use "
            "`ssl.ca.location` and a certificate file instead. sasl.password [redacted])");
  // The value of an ordinary property is kept, because it helps to find the wrong setting.
  EXPECT_EQ(KafkaError::client_configuration("m", "client.id", "hunter2").short_form(),
            "Client config error: m client.id hunter2");
}

TEST(ChainedError, ChainedText) {
  struct Case { ChainedError error; std::string text; };
  // A single cause is indented by four spaces and has no number; from two causes on, each is
  // numbered from 0. Further lines of a cause line up with its first, at column 4 or, when
  // numbered, 7. An empty line inside a cause gets the indent too, while the second line of the
  // head text does not.
  const Case cases[] = {
      {ChainedError("A"), "A"},
      {ChainedError("A", {"B"}), "A\n\nCaused by:\n    B"},
      {ChainedError("A", {"B", "C"}), "A\n\nCaused by:\n    0: B\n    1: C"},
      {ChainedError("A", {"B\nB2\n\nB4"}), "A\n\nCaused by:\n    B\n    B2\n    \n    B4"},
      {ChainedError("A", {"B\nB2", "C\nC2"}),
       "A\n\nCaused by:\n    0: B\n       B2\n    1: C\n       C2"},
      {ChainedError("A\nA2", {"B"}), "A\nA2\n\nCaused by:\n    B"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.chained_text(), c.text);
}

TEST(ChainedError, TenOrMoreCausesKeepTheColonsAligned) {
  std::vector<std::string> causes;
  for (int i = 0; i < 11; ++i) causes.push_back(std::string("c").append(std::to_string(i)));
  // Gives the cause with the two-digit number a second line, to show that its indent is the same 7
  // columns as for one digit.
  causes[10] += "\nmore";
  const std::string text = ChainedError("top", causes).chained_text();
  // Numbers are right-aligned in five columns: four spaces before 9 but three before 10, so the
  // colons stand below each other.
  EXPECT_NE(text.find("\n    9: c9\n   10: c10\n       more"), std::string::npos) << text;
  // A result of 0 means that the text starts with this prefix. The first causes are laid out as in
  // a short list, although there are eleven.
  EXPECT_EQ(text.rfind("top\n\nCaused by:\n    0: c0\n    1: c1\n", 0), 0u) << text;
}

TEST(ChainedError, FromKafkaErrorAndContext) {
  // Kinds with a code name it as the cause; the others stand alone.
  EXPECT_EQ(ChainedError::from_kafka_error(KafkaError::global(-185)).chained_text(),
            std::string("Global error: ") + kTimedOut + "\n\nCaused by:\n    " + kTimedOut);
  EXPECT_EQ(ChainedError::from_kafka_error(KafkaError::client_creation("x")).chained_text(),
            "Client creation error: x");
  EXPECT_EQ(ChainedError::from_kafka_error(KafkaError::nul()).chained_text(), "FFI nul error");

  // The context becomes the new head, and the old head moves to the front of the causes, before
  // "C".
  auto chained = ChainedError("B", {"C"}).context("A");
  EXPECT_EQ(chained.text(), "A");
  EXPECT_EQ(chained.causes(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(ChainedError("B").context("A").chained_text(), "A\n\nCaused by:\n    B");
}

TEST(ReasonForms, AllCarryGenericFailure) {
  // Without context the reason is the short form of the error, with no wrapper.
  const auto library = kafka::kafka_error_to_binding_error(KafkaError::flush(-185));
  EXPECT_EQ(library.status, napi::Status::GenericFailure());
  EXPECT_EQ(library.reason, "Flush error: OperationTimedOut (Local: Timed out)");
  EXPECT_EQ(library.cause, nullptr);

  // With context the long form follows after a colon. The description of -172 is passed as plain
  // text, so no code name appears.
  const auto context = kafka::kafka_error_with_context(
      "Failed to pause consumer", KafkaError::pause_resume(rdkafka::code_description(-172)));
  EXPECT_EQ(context.status, napi::Status::GenericFailure());
  EXPECT_EQ(context.reason,
            "Failed to pause consumer: KafkaError (Pause/resume error: Local: Erroneous state)");

  // "Metadata" in one word shows that the long form is used here; the short one would read "Meta
  // data".
  EXPECT_EQ(kafka::kafka_error_with_context("Failed to fetch", KafkaError::metadata_fetch(-185))
                .reason,
            std::string("Failed to fetch: KafkaError (Metadata fetch error: ") + kTimedOut + ")");
  EXPECT_EQ(kafka::kafka_error_with_context("Error while polling", KafkaError::nul()).reason,
            "Error while polling: FFI null error");

  // The reason holds the whole chain over several lines, and the context is joined to its first
  // line instead of becoming a further cause.
  const auto chain = kafka::error_chain_with_context(
      "Failed to create stream consumer",
      ChainedError::from_kafka_error(KafkaError::global(-185)));
  EXPECT_EQ(chain.status, napi::Status::GenericFailure());
  EXPECT_EQ(chain.reason, std::string("Failed to create stream consumer: Global error: ") +
                              kTimedOut + "\n\nCaused by:\n    " + kTimedOut);
  // The debug text escapes line feeds, so a chain of several lines stays on one.
  EXPECT_EQ(chain.debug(),
            std::string("Error { status: \"GenericFailure\", reason: \"Failed to create stream "
                        "consumer: Global error: ") +
                kTimedOut + "\\n\\nCaused by:\\n    " + kTimedOut + "\" }");
}

}  // namespace
}  // namespace qavrel
