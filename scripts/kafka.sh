#!/usr/bin/env bash
# A single-node Apache Kafka (KRaft, broker and controller in one process) on 127.0.0.1 for tests.
#
#   scripts/kafka.sh start                  fetch the jars if needed, format fresh storage, start,
#                                           wait until it answers; prints KAFKA_BROKERS=... lines
#   scripts/kafka.sh stop                   stop the broker started from the same run folder
#   scripts/kafka.sh status                 tell whether it runs, and where
#   scripts/kafka.sh create-topic NAME [PARTITIONS]
#   scripts/kafka.sh tool CLASS [ARGS...]   run a Kafka tool class (e.g. org.apache.kafka.tools.TopicCommand)
#   scripts/kafka.sh fetch                  only fetch the jars into the cache
#   scripts/kafka.sh env                    print the settings in force as KEY=VALUE lines
#   scripts/kafka.sh cluster start          three brokers (each also a controller) in one KRaft
#                                           cluster, fresh storage, PLAINTEXT only; waits until
#                                           every broker sees all three; prints KAFKA_CLUSTER_BROKERS=...
#   scripts/kafka.sh cluster stop           stop the cluster's brokers by their PIDs
#   scripts/kafka.sh cluster status         tell which of its brokers run
#   scripts/kafka.sh cluster stop-node N    stop broker N (1-3) only, keeping its storage
#   scripts/kafka.sh cluster start-node N   start broker N again on its storage; waits until it
#                                           serves metadata with all three brokers
#
# There is no Kafka distribution to unpack: the jars come through Maven into a cache outside the
# repository and run with java on that class path. Defaults come from test/kafka-test.env; the
# environment overrides them:
#   QAVREL_KAFKA_VERSION, QAVREL_KAFKA_PORT (PLAINTEXT), QAVREL_KAFKA_SASL_PORT (SASL_PLAINTEXT),
#   QAVREL_KAFKA_CONTROLLER_PORT, QAVREL_KAFKA_CACHE (jar cache), QAVREL_KAFKA_RUN_DIR (data, log,
#   pid), QAVREL_KAFKA_START_TIMEOUT / QAVREL_KAFKA_STOP_TIMEOUT (seconds), QAVREL_KAFKA_HEAP,
#   QAVREL_TEST_SASL_USERNAME / QAVREL_TEST_SASL_PASSWORD; for the cluster
#   QAVREL_KAFKA_CLUSTER_PORT (broker N listens on that port + 2(N-1), its controller one above),
#   QAVREL_KAFKA_CLUSTER_RUN_DIR, QAVREL_KAFKA_CLUSTER_HEAP; the time-outs are shared.
#
# Exit status of start and cluster start: 0 when the brokers answer, 3 when a port was taken, 1
# otherwise.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
settings_file="$root/test/kafka-test.env"

die() { echo "kafka.sh: $*" >&2; exit 1; }

# Reads KEY=VALUE lines without executing the file; a variable set in the environment wins.
setting_names=()
load_settings() {
  local key value line
  [[ -f "$settings_file" ]] || die "missing $settings_file"
  while IFS= read -r line || [[ -n "$line" ]]; do
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    [[ "$line" =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] || die "bad line in $settings_file: $line"
    key="${BASH_REMATCH[1]}"
    value="${BASH_REMATCH[2]}"
    [[ -n "${!key+set}" ]] || printf -v "$key" '%s' "$value"
    export "${key?}"
    setting_names+=("$key")
  done <"$settings_file"
}
load_settings

version="${QAVREL_KAFKA_VERSION:?}"
port="${QAVREL_KAFKA_PORT:?}"
sasl_port="${QAVREL_KAFKA_SASL_PORT:?}"
controller_port="${QAVREL_KAFKA_CONTROLLER_PORT:?}"
cache="${QAVREL_KAFKA_CACHE:-$HOME/.cache/qavrel-kafka}"
run_dir="${QAVREL_KAFKA_RUN_DIR:-/tmp/qavrel-kafka-$port}"
start_timeout="${QAVREL_KAFKA_START_TIMEOUT:-120}"
stop_timeout="${QAVREL_KAFKA_STOP_TIMEOUT:-30}"
heap="${QAVREL_KAFKA_HEAP:--Xms256m -Xmx1g}"
lib="$cache/kafka-$version/lib"
pid_file="$run_dir/kafka.pid"
log_file="$run_dir/kafka.log"
config_file="$run_dir/server.properties"

case "$run_dir" in
  "$root"|"$root"/*) die "the run folder must lie outside the repository: $run_dir" ;;
esac
case "$cache" in
  "$root"|"$root"/*) die "the jar cache must lie outside the repository: $cache" ;;
esac

find_java() {
  local candidate major
  for candidate in ${JAVA_HOME:+"$JAVA_HOME/bin/java"} java /usr/lib/jvm/java-17-openjdk-*/bin/java; do
    command -v "$candidate" >/dev/null 2>&1 || continue
    major="$("$candidate" -XshowSettings:properties -version 2>&1 |
      sed -n 's/^ *java\.version = \([0-9]*\).*/\1/p')"
    if [[ -n "$major" ]] && ((major >= 17)); then
      java="$candidate"
      return 0
    fi
  done
  die "Kafka $version needs Java 17 or newer (scripts/bootstrap.sh installs it)"
}

fetch_jars() {
  [[ -f "$lib/.complete" ]] && return 0
  command -v mvn >/dev/null 2>&1 || die "mvn is missing (scripts/bootstrap.sh installs it)"
  mkdir -p "$cache"
  # Two runs may start at once; the second waits for the first one's download.
  exec 8>"$cache/.fetch-$version.lock"
  flock 8
  if [[ ! -f "$lib/.complete" ]]; then
    echo "kafka.sh: fetching Kafka $version jars into $lib" >&2
    local work fetch_started=$SECONDS
    work="$(mktemp -d "$cache/.fetch-$version.XXXXXX")"
    # Kafka 4 logs through slf4j 1.7 to Log4j 2, so the binding is log4j-slf4j-impl (not the
    # slf4j2 one). kafka-tools brings TopicCommand and friends.
    cat >"$work/pom.xml" <<EOF
<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>local.qavrel</groupId>
  <artifactId>kafka-test-broker</artifactId>
  <version>1</version>
  <packaging>pom</packaging>
  <dependencies>
    <dependency><groupId>org.apache.kafka</groupId><artifactId>kafka_2.13</artifactId><version>$version</version></dependency>
    <dependency><groupId>org.apache.kafka</groupId><artifactId>kafka-tools</artifactId><version>$version</version></dependency>
    <dependency><groupId>org.apache.logging.log4j</groupId><artifactId>log4j-core</artifactId><version>2.24.3</version></dependency>
    <dependency><groupId>org.apache.logging.log4j</groupId><artifactId>log4j-slf4j-impl</artifactId><version>2.24.3</version></dependency>
  </dependencies>
</project>
EOF
    if ! mvn -B -q -f "$work/pom.xml" \
      org.apache.maven.plugins:maven-dependency-plugin:3.8.1:copy-dependencies \
      -DoutputDirectory="$work/lib" -DincludeScope=runtime >"$work/mvn.log" 2>&1; then
      tail -n 40 "$work/mvn.log" >&2
      rm -rf "$work"
      die "could not fetch the Kafka $version jars through Maven"
    fi
    rm -rf "$lib"
    mkdir -p "$(dirname "$lib")"
    touch "$work/lib/.complete"
    mv "$work/lib" "$lib"
    rm -rf "$work"
    echo "kafka.sh: fetched in $((SECONDS - fetch_started))s" >&2
  fi
  flock -u 8
  exec 8>&-
}

write_log_config() { # FILE LEVEL TARGET
  cat >"$1" <<EOF
status = warn
appender.out.type = Console
appender.out.name = OUT
appender.out.target = $3
appender.out.layout.type = PatternLayout
appender.out.layout.pattern = [%d] %p %m (%c)%n
rootLogger.level = $2
rootLogger.appenderRef.out.ref = OUT
EOF
}

# Kafka tools (topic admin, storage) run with warnings only, on stderr.
run_tool() {
  find_java
  fetch_jars
  local tool_log_config="$cache/kafka-$version/tools-log4j2.properties"
  [[ -f "$tool_log_config" ]] || write_log_config "$tool_log_config" warn SYSTEM_ERR
  "$java" -Xms64m -Xmx256m -XX:TieredStopAtLevel=1 -Djava.awt.headless=true \
    -Dlog4j2.configurationFile="$tool_log_config" -cp "$lib/*" "$@"
}

running_pid() {
  local pid
  [[ -f "$pid_file" ]] || return 1
  pid="$(<"$pid_file")"
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  # The PID must still be our broker, not a process that got the number later.
  [[ -r "/proc/$pid/cmdline" ]] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF "$config_file" || return 1
  echo "$pid"
}

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

check_credentials() {
  local name
  for name in QAVREL_TEST_SASL_USERNAME QAVREL_TEST_SASL_PASSWORD; do
    [[ "${!name:-}" =~ ^[A-Za-z0-9._-]+$ ]] ||
      die "$name must be set (test/kafka-test.env) and hold only letters, digits, '.', '_' or '-'"
  done
}

write_server_config() {
  cat >"$config_file" <<EOF
process.roles=broker,controller
node.id=1
controller.quorum.voters=1@127.0.0.1:$controller_port
listeners=PLAINTEXT://127.0.0.1:$port,SASL_PLAINTEXT://127.0.0.1:$sasl_port,CONTROLLER://127.0.0.1:$controller_port
advertised.listeners=PLAINTEXT://127.0.0.1:$port,SASL_PLAINTEXT://127.0.0.1:$sasl_port
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,SASL_PLAINTEXT:SASL_PLAINTEXT,CONTROLLER:PLAINTEXT
inter.broker.listener.name=PLAINTEXT
controller.listener.names=CONTROLLER
sasl.enabled.mechanisms=PLAIN
listener.name.sasl_plaintext.sasl.enabled.mechanisms=PLAIN
listener.name.sasl_plaintext.plain.sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required user_$QAVREL_TEST_SASL_USERNAME="$QAVREL_TEST_SASL_PASSWORD";
log.dirs=$run_dir/data
# Clients create their topics; a typo in a test must not conjure one up.
auto.create.topics.enable=false
num.partitions=1
default.replication.factor=1
min.insync.replicas=1
# A single node: every internal topic has one replica and few partitions, so it appears fast.
offsets.topic.replication.factor=1
offsets.topic.num.partitions=3
transaction.state.log.replication.factor=1
transaction.state.log.min.isr=1
transaction.state.log.num.partitions=3
share.coordinator.state.topic.replication.factor=1
share.coordinator.state.topic.min.isr=1
share.coordinator.state.topic.num.partitions=3
# Groups start balancing at once instead of waiting for more members.
group.initial.rebalance.delay.ms=0
EOF
}

print_addresses() {
  echo "KAFKA_BROKERS=127.0.0.1:$port"
  echo "KAFKA_SASL_BROKERS=127.0.0.1:$sasl_port"
}

# Answers only once the broker has registered with its controller and serves metadata, on both
# client listeners.
answers() {
  local out
  command -v kcat >/dev/null 2>&1 || die "kcat is missing (scripts/bootstrap.sh installs it)"
  out="$(kcat -L -m 3 -b "127.0.0.1:$port" 2>/dev/null)" || return 1
  grep -q '^ *1 brokers:' <<<"$out" || return 1
  kcat -L -m 3 -b "127.0.0.1:$sasl_port" -X security.protocol=SASL_PLAINTEXT \
    -X sasl.mechanisms=PLAIN -X sasl.username="$QAVREL_TEST_SASL_USERNAME" \
    -X sasl.password="$QAVREL_TEST_SASL_PASSWORD" >/dev/null 2>&1
}

# Two runs that start a broker of one run folder at the same moment would both find its ports
# free and format the same storage: the second one to come finds the folder claimed and answers
# as for a taken port (exit 3), so that it moves on to other ports. The claim lasts until the
# start ends (the broker does not inherit it).
claim_run_folder() { # LOCK-FILE
  mkdir -p "$(dirname "$1")"
  exec 7>"$1"
  if ! flock -n 7; then
    echo "kafka.sh: another run is starting a broker with $1" >&2
    exit 3
  fi
}

start() {
  local pid p started elapsed
  claim_run_folder "$run_dir.lock"
  if pid="$(running_pid)"; then
    echo "kafka.sh: already running (pid $pid, $run_dir)" >&2
    print_addresses
    return 0
  fi
  check_credentials
  for p in "$port" "$sasl_port" "$controller_port"; do
    if port_taken "$p"; then
      echo "kafka.sh: port 127.0.0.1:$p is taken by another process" >&2
      exit 3
    fi
  done
  find_java
  fetch_jars

  started=$SECONDS
  # Fresh storage every start: no topic, offset or group survives from an earlier run.
  mkdir -p "$run_dir"
  rm -rf "$run_dir/data" "$log_file" "$run_dir/format.log"
  write_server_config
  write_log_config "$run_dir/log4j2.properties" info SYSTEM_OUT
  local cluster_id
  cluster_id="$(head -c 16 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')"
  if ! run_tool kafka.tools.StorageTool format --cluster-id="$cluster_id" -c "$config_file" \
    >"$run_dir/format.log" 2>&1; then
    cat "$run_dir/format.log" >&2
    die "formatting the storage in $run_dir failed"
  fi

  # shellcheck disable=SC2086 # heap holds several options
  nohup "$java" -server $heap -XX:+UseG1GC -XX:MaxGCPauseMillis=20 \
    -XX:InitiatingHeapOccupancyPercent=35 -XX:+ExplicitGCInvokesConcurrent \
    -Djava.awt.headless=true -Dlog4j2.configurationFile="$run_dir/log4j2.properties" \
    -cp "$lib/*" kafka.Kafka "$config_file" </dev/null >"$log_file" 2>&1 7>&- &
  pid=$!
  echo "$pid" >"$pid_file"

  while ! answers; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "kafka.sh: the broker exited during start; end of $log_file:" >&2
      tail -n 60 "$log_file" >&2
      rm -f "$pid_file"
      if grep -q 'Address already in use' "$log_file"; then exit 3; fi
      exit 1
    fi
    elapsed=$((SECONDS - started))
    if ((elapsed >= start_timeout)); then
      echo "kafka.sh: the broker did not answer within ${start_timeout}s; end of $log_file:" >&2
      tail -n 60 "$log_file" >&2
      stop >/dev/null
      exit 1
    fi
    sleep 0.5
  done
  echo "kafka.sh: Kafka $version up in $((SECONDS - started))s (pid $pid, log $log_file)" >&2
  print_addresses
}

stop() {
  local pid waited=0
  if ! pid="$(running_pid)"; then
    rm -f "$pid_file"
    echo "kafka.sh: not running ($run_dir)"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do
    if ((waited >= stop_timeout * 10)); then
      echo "kafka.sh: pid $pid still there after ${stop_timeout}s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  # A killed process may linger as a zombie for a moment; wait until it is gone.
  while [[ -e "/proc/$pid" ]] && running_pid >/dev/null; do sleep 0.1; done
  rm -f "$pid_file"
  echo "kafka.sh: stopped (pid $pid)"
}

status() {
  local pid
  if pid="$(running_pid)"; then
    echo "running (pid $pid, Kafka $version, log $log_file)"
    print_addresses
  else
    echo "not running ($run_dir)"
    return 1
  fi
}

create_topic() {
  local name="${1:-}" partitions="${2:-1}"
  [[ -n "$name" ]] || die "usage: kafka.sh create-topic NAME [PARTITIONS]"
  [[ "$partitions" =~ ^[0-9]+$ ]] || die "PARTITIONS must be a number: $partitions"
  run_tool org.apache.kafka.tools.TopicCommand \
    --bootstrap-server "${KAFKA_BROKERS:-127.0.0.1:$port}" \
    --create --topic "$name" --partitions "$partitions" --replication-factor 1 >/dev/null
}

# ---- A three-broker cluster (KRaft, every node broker and controller), PLAINTEXT on loopback ----

cluster_nodes=(1 2 3)
cluster_port="${QAVREL_KAFKA_CLUSTER_PORT:?}"
cluster_run_dir="${QAVREL_KAFKA_CLUSTER_RUN_DIR:-/tmp/qavrel-kafka-cluster-$cluster_port}"
cluster_heap="${QAVREL_KAFKA_CLUSTER_HEAP:--Xms128m -Xmx512m}"
case "$cluster_run_dir" in
  "$root"|"$root"/*) die "the cluster's run folder must lie outside the repository: $cluster_run_dir" ;;
esac

node_port() { echo $((cluster_port + 2 * ($1 - 1))); }
node_controller_port() { echo $(($(node_port "$1") + 1)); }
node_dir() { echo "$cluster_run_dir/node$1"; }
cluster_addresses() {
  local n list=()
  for n in "${cluster_nodes[@]}"; do list+=("127.0.0.1:$(node_port "$n")"); done
  (IFS=,; echo "${list[*]}")
}

check_node() {
  [[ "${1:-}" =~ ^[123]$ ]] || die "usage: kafka.sh cluster start-node|stop-node N (N is 1, 2 or 3)"
}

node_pid() { # N
  local dir pid
  dir="$(node_dir "$1")"
  [[ -f "$dir/kafka.pid" ]] || return 1
  pid="$(<"$dir/kafka.pid")"
  [[ "$pid" =~ ^[0-9]+$ && -r "/proc/$pid/cmdline" ]] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF "$dir/server.properties" || return 1
  echo "$pid"
}

write_node_config() { # N
  local n="$1" dir voters="" m
  dir="$(node_dir "$n")"
  for m in "${cluster_nodes[@]}"; do
    voters+="${voters:+,}$m@127.0.0.1:$(node_controller_port "$m")"
  done
  cat >"$dir/server.properties" <<CONFIG
process.roles=broker,controller
node.id=$n
controller.quorum.voters=$voters
listeners=PLAINTEXT://127.0.0.1:$(node_port "$n"),CONTROLLER://127.0.0.1:$(node_controller_port "$n")
advertised.listeners=PLAINTEXT://127.0.0.1:$(node_port "$n")
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,CONTROLLER:PLAINTEXT
inter.broker.listener.name=PLAINTEXT
controller.listener.names=CONTROLLER
log.dirs=$dir/data
auto.create.topics.enable=false
num.partitions=3
# Above the broker count on purpose: a client that creates a topic has to cap it.
default.replication.factor=4
min.insync.replicas=2
offsets.topic.replication.factor=3
offsets.topic.num.partitions=3
transaction.state.log.replication.factor=3
transaction.state.log.min.isr=2
transaction.state.log.num.partitions=3
share.coordinator.state.topic.replication.factor=3
share.coordinator.state.topic.min.isr=2
share.coordinator.state.topic.num.partitions=3
group.initial.rebalance.delay.ms=0
# A stopped broker's partitions move to the others at once, and it takes them back soon after
# it returns.
controlled.shutdown.enable=true
leader.imbalance.check.interval.seconds=5
CONFIG
}

launch_node() { # N
  local dir
  dir="$(node_dir "$1")"
  # shellcheck disable=SC2086 # the heap holds several options
  nohup "$java" -server $cluster_heap -XX:+UseG1GC -XX:MaxGCPauseMillis=20 -XX:TieredStopAtLevel=1 \
    -Djava.awt.headless=true -Dlog4j2.configurationFile="$cluster_run_dir/log4j2.properties" \
    -cp "$lib/*" kafka.Kafka "$dir/server.properties" </dev/null >>"$dir/kafka.log" 2>&1 7>&- &
  echo "$!" >"$dir/kafka.pid"
}

# Broker N answers when its metadata lists all three brokers.
node_answers() { # N
  local out
  out="$(kcat -L -m 3 -b "127.0.0.1:$(node_port "$1")" 2>/dev/null)" || return 1
  grep -q '^ *3 brokers:' <<<"$out"
}

# Waits until every named node answers; on a dead node or the time-out, shows its log's end and
# fails (the caller stops what it started).
wait_for_nodes() { # N...
  local started=$SECONDS n pending
  command -v kcat >/dev/null 2>&1 || die "kcat is missing (scripts/bootstrap.sh installs it)"
  while :; do
    pending=()
    for n in "$@"; do
      if ! node_pid "$n" >/dev/null; then
        echo "kafka.sh: cluster broker $n exited during start; end of $(node_dir "$n")/kafka.log:" >&2
        tail -n 40 "$(node_dir "$n")/kafka.log" >&2
        grep -q 'Address already in use' "$(node_dir "$n")/kafka.log" && return 3
        return 1
      fi
      node_answers "$n" || pending+=("$n")
    done
    ((${#pending[@]})) || return 0
    if ((SECONDS - started >= start_timeout)); then
      for n in "${pending[@]}"; do
        echo "kafka.sh: cluster broker $n did not answer within ${start_timeout}s; end of $(node_dir "$n")/kafka.log:" >&2
        tail -n 40 "$(node_dir "$n")/kafka.log" >&2
      done
      return 1
    fi
    sleep 0.5
  done
}

stop_node() { # N
  local pid waited=0
  pid="$(node_pid "$1")" || { rm -f "$(node_dir "$1")/kafka.pid"; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do
    if ((waited >= stop_timeout * 10)); then
      echo "kafka.sh: cluster broker $1 (pid $pid) still there after ${stop_timeout}s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  while [[ -e "/proc/$pid" ]] && node_pid "$1" >/dev/null; do sleep 0.1; done
  rm -f "$(node_dir "$1")/kafka.pid"
  echo "kafka.sh: cluster broker $1 stopped (pid $pid)" >&2
}

cluster_stop() {
  local n pid
  # The brokers stop together: one by one, the last two would wait for each other's quorum.
  for n in "${cluster_nodes[@]}"; do
    if pid="$(node_pid "$n")"; then kill -TERM "$pid" 2>/dev/null || true; fi
  done
  for n in "${cluster_nodes[@]}"; do stop_node "$n"; done
  echo "kafka.sh: cluster stopped ($cluster_run_dir)"
}

cluster_start() {
  local n p status started=$SECONDS cluster_id
  claim_run_folder "$cluster_run_dir.lock"
  for n in "${cluster_nodes[@]}"; do
    if node_pid "$n" >/dev/null; then
      die "cluster broker $n already runs ($cluster_run_dir); stop the cluster first"
    fi
  done
  for n in "${cluster_nodes[@]}"; do
    for p in "$(node_port "$n")" "$(node_controller_port "$n")"; do
      if port_taken "$p"; then
        echo "kafka.sh: port 127.0.0.1:$p is taken by another process" >&2
        exit 3
      fi
    done
  done
  find_java
  fetch_jars
  # Fresh storage every start, formatted with one cluster id for all three.
  rm -rf "$cluster_run_dir"
  mkdir -p "$cluster_run_dir"
  write_log_config "$cluster_run_dir/log4j2.properties" info SYSTEM_OUT
  cluster_id="$(head -c 16 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')"
  for n in "${cluster_nodes[@]}"; do
    mkdir -p "$(node_dir "$n")"
    write_node_config "$n"
    if ! run_tool kafka.tools.StorageTool format --cluster-id="$cluster_id" -c "$(node_dir "$n")/server.properties" \
      >"$(node_dir "$n")/format.log" 2>&1; then
      cat "$(node_dir "$n")/format.log" >&2
      die "formatting the storage of cluster broker $n failed"
    fi
  done
  for n in "${cluster_nodes[@]}"; do launch_node "$n"; done
  status=0
  wait_for_nodes "${cluster_nodes[@]}" || status=$?
  if ((status)); then
    cluster_stop >/dev/null
    exit "$status"
  fi
  echo "kafka.sh: cluster of 3 Kafka $version brokers up in $((SECONDS - started))s ($cluster_run_dir)" >&2
  echo "KAFKA_CLUSTER_BROKERS=$(cluster_addresses)"
}

cluster_start_node() { # N
  local status=0
  check_node "$1"
  node_pid "$1" >/dev/null && die "cluster broker $1 already runs"
  [[ -f "$(node_dir "$1")/server.properties" ]] || die "no cluster in $cluster_run_dir (kafka.sh cluster start)"
  find_java
  launch_node "$1"
  wait_for_nodes "$1" || status=$?
  if ((status)); then
    stop_node "$1"
    exit "$status"
  fi
  echo "kafka.sh: cluster broker $1 up again (pid $(node_pid "$1"))" >&2
}

cluster_status() {
  local n pid up=0
  for n in "${cluster_nodes[@]}"; do
    if pid="$(node_pid "$n")"; then
      echo "broker $n: running (pid $pid, 127.0.0.1:$(node_port "$n"))"
      up=$((up + 1))
    else
      echo "broker $n: not running"
    fi
  done
  ((up)) || return 1
  echo "KAFKA_CLUSTER_BROKERS=$(cluster_addresses)"
}

cluster() {
  local sub="${1:-}"
  shift || true
  case "$sub" in
    start) cluster_start ;;
    stop) cluster_stop ;;
    status) cluster_status ;;
    stop-node) check_node "${1:-}"; stop_node "$1" ;;
    start-node) cluster_start_node "${1:-}" ;;
    *) die "usage: kafka.sh cluster start|stop|status|stop-node N|start-node N" ;;
  esac
}

command="${1:-}"
shift || true
case "$command" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  create-topic) create_topic "$@" ;;
  tool) (($#)) || die "usage: kafka.sh tool CLASS [ARGS...]"; run_tool "$@" ;;
  fetch) find_java; fetch_jars ;;
  cluster) cluster "$@" ;;
  env) for name in "${setting_names[@]}"; do echo "$name=${!name}"; done ;;
  *) die "usage: kafka.sh start|stop|status|create-topic NAME [PARTITIONS]|tool CLASS [ARGS...]|fetch|env|cluster ..." ;;
esac
