#!/usr/bin/env bash
# What `npm test` runs: install what is missing, build, start a test broker unless KAFKA_BROKERS
# names one, and a three-broker cluster when test/cluster.test.js runs and KAFKA_CLUSTER_BROKERS
# names none, run the native tests and the node:test suites, stop what it started (also on
# failure or interruption). Exits non-zero when anything failed.
#
#   npm test                          every suite
#   npm test -- test/foo.test.js ...  only these node:test files (the native tests still run)
#   npm run test:sanitize [-- FILES]  the same with AddressSanitizer and UndefinedBehaviorSanitizer
#                                     (scripts/test.sh --sanitize, or QAVREL_SANITIZE=1)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
kafka=(bash "$root/scripts/kafka.sh")

sanitize="${QAVREL_SANITIZE:-0}"
if [[ "${1:-}" == --sanitize ]]; then
  sanitize=1
  shift
fi
[[ "$sanitize" == 0 || "$sanitize" == 1 ]] || { echo "QAVREL_SANITIZE must be 0 or 1" >&2; exit 2; }

needs_bootstrap() {
  local tool
  for tool in cmake ninja pkg-config ccache kcat g++ java mvn; do
    command -v "$tool" >/dev/null 2>&1 || return 0
  done
  pkg-config --exists fmt nlohmann_json || return 0
  bash "$root/scripts/librdkafka.sh" prefix >/dev/null ||
    pkg-config --atleast-version=2.10.0 rdkafka || return 0
  [[ -f /usr/include/asio.hpp && -f /usr/include/gtest/gtest.h ]] || return 0
  [[ -f node_modules/.package-lock.json ]] || return 0
  [[ ! package-lock.json -nt node_modules/.package-lock.json ]] || return 0
  return 1
}
if needs_bootstrap; then
  bash "$root/scripts/bootstrap.sh"
fi

native_env=()
node_env=()
if ((sanitize)); then
  # A build directory of its own, so that the everyday build stays as it is. Everything built
  # there is instrumented: the add-on, the native tests and the tools (the mock cluster).
  build_dir=build-sanitize
  echo "== build (AddressSanitizer, UndefinedBehaviorSanitizer)"
  node_modules/.bin/cmake-js compile --out "$build_dir" --CDQAVREL_SANITIZE=ON
  ubsan_options="print_stacktrace=1:halt_on_error=1"
  # The native tests are ours alone: leaks count there, but for the memory that is kept on
  # purpose (scripts/sanitize-leaks.supp) and in death tests, whose processes are ended on
  # purpose in the middle of their work.
  native_env=(ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="$ubsan_options"
              LSAN_OPTIONS="suppressions=$root/scripts/sanitize-leaks.supp")
  # node is not instrumented, so the sanitizer runtime has to be loaded before everything else.
  # Leak detection is off for node: it leaves much of what it allocates to the end of the process
  # by design, which would bury any finding of ours. node installs a SIGSEGV handler of its own
  # (for WebAssembly bounds checks) that would hide a crash's stack: the sanitizer keeps its own.
  libasan="$(g++ -print-file-name=libasan.so)"
  [[ -f "$libasan" ]] || { echo "no libasan.so next to g++ ($libasan)" >&2; exit 1; }
  node_env=(
    LD_PRELOAD="$libasan"
    ASAN_OPTIONS="detect_leaks=0:allow_user_segv_handler=0"
    UBSAN_OPTIONS="$ubsan_options"
    QAVREL_ADDON="$root/$build_dir/Release/qavrel.node"
    QAVREL_MOCK_CLUSTER="$root/$build_dir/tools/qavrel-mock-cluster"
  )
else
  build_dir=build
  echo "== build"
  node_modules/.bin/cmake-js compile --out "$build_dir"
fi

broker_started=0
cluster_started=0
cleanup() {
  local status=$?
  if ((cluster_started)); then
    "${kafka[@]}" cluster stop >&2 || true
    cluster_started=0
  fi
  if ((broker_started)); then
    "${kafka[@]}" stop >&2 || true
    broker_started=0
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failed=()

echo "== native tests"
native_tests=(ctest --test-dir "$build_dir" --output-on-failure --no-tests=error --timeout 300)
if ((sanitize)); then
  env "${native_env[@]}" "${native_tests[@]}" -E 'DeathTest\.' || failed+=("native tests")
  env "${native_env[@]}" ASAN_OPTIONS=detect_leaks=0 "${native_tests[@]}" -R 'DeathTest\.' ||
    failed+=("native death tests")
elif ! "${native_tests[@]}"; then
  failed+=("native tests")
fi

# The settings file gives the SASL credentials and the broker's defaults to every suite.
cluster_ports_chosen=0
[[ -n "${QAVREL_KAFKA_CLUSTER_PORT:-}" ]] && cluster_ports_chosen=1
ports_chosen=0
[[ -n "${QAVREL_KAFKA_PORT:-}${QAVREL_KAFKA_SASL_PORT:-}${QAVREL_KAFKA_CONTROLLER_PORT:-}" ]] &&
  ports_chosen=1
while IFS= read -r line; do
  export "${line?}"
done < <("${kafka[@]}" env)

export_addresses() {
  local line
  while IFS= read -r line; do
    case "$line" in
      KAFKA_BROKERS=* | KAFKA_SASL_BROKERS=*) export "${line?}" ;;
    esac
  done <<<"$1"
}

# Another run on this machine may hold the default ports; unless ports were asked for, move up
# by 100 until a set is free.
start_broker() {
  local attempt base="$QAVREL_KAFKA_PORT" out status
  for attempt in 0 1 2 3 4 5 6 7; do
    if ((attempt)); then
      ((ports_chosen)) && return 1
      export QAVREL_KAFKA_PORT=$((base + 100 * attempt))
      export QAVREL_KAFKA_SASL_PORT=$((QAVREL_KAFKA_PORT + 1))
      export QAVREL_KAFKA_CONTROLLER_PORT=$((QAVREL_KAFKA_PORT + 2))
    fi
    if out="$("${kafka[@]}" status 2>/dev/null)"; then
      if ((ports_chosen)); then
        echo "using the broker that already runs there (it stays running)"
        export_addresses "$out"
        return 0
      fi
      continue
    fi
    status=0
    out="$("${kafka[@]}" start)" || status=$?
    if ((status == 0)); then
      broker_started=1
      export_addresses "$out"
      return 0
    fi
    ((status == 3)) || return 1
  done
  return 1
}

if (($#)); then
  files=("$@")
else
  shopt -s globstar nullglob
  files=(test/**/*.test.js)
  shopt -u globstar nullglob
  ((${#files[@]})) || { echo "no test/**/*.test.js files" >&2; exit 1; }
fi

if [[ -z "${KAFKA_BROKERS:-}" ]]; then
  echo "== test broker"
  if start_broker; then
    echo "KAFKA_BROKERS=$KAFKA_BROKERS KAFKA_SASL_BROKERS=$KAFKA_SASL_BROKERS"
  else
    failed+=("test broker start")
    echo "the test broker did not start" >&2
  fi
else
  echo "== using KAFKA_BROKERS=$KAFKA_BROKERS"
fi

# The three-broker cluster runs only for the cluster tests (test/cluster.test.js), on ports of its
# own, moved up by 100 like the broker's while another run holds them.
start_cluster() {
  local attempt base="$QAVREL_KAFKA_CLUSTER_PORT" out status
  for attempt in 0 1 2 3 4 5 6 7; do
    if ((attempt)); then
      ((cluster_ports_chosen)) && return 1
      export QAVREL_KAFKA_CLUSTER_PORT=$((base + 100 * attempt))
    fi
    "${kafka[@]}" cluster status >/dev/null 2>&1 && continue
    status=0
    cluster_started=1
    out="$("${kafka[@]}" cluster start)" || status=$?
    if ((status == 0)); then
      export "${out?}"
      return 0
    fi
    cluster_started=0
    ((status == 3)) || return 1
  done
  return 1
}

wants_cluster=0
for file in "${files[@]}"; do
  [[ "$(basename "$file")" == cluster.test.js ]] && wants_cluster=1
done
if ((wants_cluster)) && [[ -z "${KAFKA_CLUSTER_BROKERS:-}" ]]; then
  echo "== test cluster"
  if start_cluster; then
    echo "KAFKA_CLUSTER_BROKERS=$KAFKA_CLUSTER_BROKERS"
  else
    failed+=("test cluster start")
    echo "the test cluster did not start" >&2
  fi
fi

echo "== node tests"
# The add-on's log lines that a suite writes (most of them errors that it provokes on purpose) are
# shown only for a file that has a failing test (test/helpers/quiet_reporter.mjs).
if ! env "${node_env[@]}" node --test --test-concurrency=1 \
  --test-reporter="$root/test/helpers/quiet_reporter.mjs" --test-reporter-destination=stdout \
  --test-timeout="${QAVREL_TEST_TIMEOUT_MS:-180000}" "${files[@]}"; then
  failed+=("node tests")
fi

if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "all suites passed"
