/*
 * Turns librdkafka's statistics JSON into a Statistics value and renders such a value as debug
 * text. Parsing is lenient about missing fields but strict about their types: a field that cannot
 * be converted fails the whole parse, and no partial result is returned.
 */
#include "rdkafka/statistics.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/debug_text.h"

namespace qavrel::rdkafka {

namespace {

// Leaves `out` at its default when the key is absent or null. A value of an unconvertible type
// makes get throw, which parse_statistics turns into its error result.
template <class T>
void read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

Result<Statistics, std::string> parse_statistics(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    // Valid JSON such as [1] parses without an exception, so it needs this check of its own.
    if (!j.is_object()) return Err(std::string("statistics are not a JSON object"));
    Statistics s;
    read(j, "name", s.name);
    read(j, "client_id", s.client_id);
    read(j, "type", s.type);
    read(j, "ts", s.ts);
    read(j, "time", s.time);
    read(j, "age", s.age);
    read(j, "replyq", s.replyq);
    read(j, "msg_cnt", s.msg_cnt);
    read(j, "msg_size", s.msg_size);
    read(j, "msg_max", s.msg_max);
    read(j, "msg_size_max", s.msg_size_max);
    read(j, "tx", s.tx);
    read(j, "tx_bytes", s.tx_bytes);
    read(j, "rx", s.rx);
    read(j, "rx_bytes", s.rx_bytes);
    read(j, "txmsgs", s.txmsgs);
    read(j, "txmsg_bytes", s.txmsg_bytes);
    read(j, "rxmsgs", s.rxmsgs);
    read(j, "rxmsg_bytes", s.rxmsg_bytes);
    // A missing "brokers", or one that is not an object, leaves the map empty instead of failing.
    if (auto it = j.find("brokers"); it != j.end() && it->is_object()) {
      for (auto& [name, b] : it->items()) {
        BrokerStatistics bs;
        // If the entry is not an object, find matches nothing and the broker is still added, with
        // default values.
        read(b, "name", bs.name);
        read(b, "nodeid", bs.nodeid);
        read(b, "state", bs.state);
        read(b, "outbuf_cnt", bs.outbuf_cnt);
        read(b, "outbuf_msg_cnt", bs.outbuf_msg_cnt);
        read(b, "waitresp_cnt", bs.waitresp_cnt);
        read(b, "tx", bs.tx);
        // Per-broker byte counts use the keys "txbytes" and "rxbytes", without the underscore of
        // the top-level "tx_bytes" and "rx_bytes".
        read(b, "txbytes", bs.tx_bytes);
        read(b, "rx", bs.rx);
        read(b, "rxbytes", bs.rx_bytes);
        read(b, "req_timeouts", bs.req_timeouts);
        s.brokers.emplace(name, std::move(bs));
      }
    }
    if (auto it = j.find("cgrp"); it != j.end() && it->is_object()) {
      std::string state;
      read(*it, "state", state);
      // A "cgrp" object without a state gives an empty string, printed as Some(""); without the
      // object cgrp_state stays unset and prints as None.
      s.cgrp_state = state;
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    // Syntax errors from parse and type errors from read both arrive here.
    return Err(std::string(e.what()));
  }
}

std::string Statistics::debug_text() const {
  // Doubled braces are fmt's escape for literal ones; the brace opened after "brokers: " is closed
  // after the loop.
  std::string out = fmt::format(
      "Statistics {{ name: {}, client_id: {}, type: {}, ts: {}, time: {}, age: {}, replyq: {}, "
      "msg_cnt: {}, msg_size: {}, msg_max: {}, msg_size_max: {}, tx: {}, tx_bytes: {}, rx: {}, "
      "rx_bytes: {}, txmsgs: {}, txmsg_bytes: {}, rxmsgs: {}, rxmsg_bytes: {}, brokers: {{",
      debug_quoted(name), debug_quoted(client_id), debug_quoted(type), ts, time, age, replyq, msg_cnt,
      msg_size, msg_max, msg_size_max, tx, tx_bytes, rx, rx_bytes, txmsgs, txmsg_bytes, rxmsgs,
      rxmsg_bytes);
  bool first = true;
  // The map iterates in key order, so equal statistics always print the same text.
  for (const auto& [key, b] : brokers) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format(
        "{}: BrokerStatistics {{ name: {}, nodeid: {}, state: {}, outbuf_cnt: {}, outbuf_msg_cnt: {}, "
        "waitresp_cnt: {}, tx: {}, tx_bytes: {}, rx: {}, rx_bytes: {}, req_timeouts: {} }}",
        debug_quoted(key), debug_quoted(b.name), b.nodeid, debug_quoted(b.state), b.outbuf_cnt,
        b.outbuf_msg_cnt, b.waitresp_cnt, b.tx, b.tx_bytes, b.rx, b.rx_bytes, b.req_timeouts);
  }
  out += "}, cgrp_state: ";
  out += cgrp_state ? "Some(" + debug_quoted(*cgrp_state) + ")" : std::string("None");
  out += " }";
  return out;
}

}  // namespace qavrel::rdkafka
