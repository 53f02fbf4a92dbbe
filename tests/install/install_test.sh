#!/usr/bin/env bash
# Installs the built library into a scratch prefix and uses it as an outside
# project would: builds examples/ on its own with find_package(Ostrel), builds
# one example with pkg-config alone, and runs the queue example against the
# test broker (OSTREL_TEST_STOMP_PORT on 127.0.0.1).
#   install_test.sh SOURCE_DIR BUILD_DIR WORK_DIR LIBDIR BUILD_TYPE CXX VERSION_TEXT
# Exits 77 (skipped) after the build steps when no broker is named, unless
# OSTREL_REQUIRE_RABBITMQ=1 makes that a failure.
set -euo pipefail

src=$1 build=$2 work=$3 libdir=$4 config=$5 cxx=$6 version=$7
prefix=$work/prefix
launcher=$(command -v ccache || true)

fail() { echo "install test: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

# Nothing installed may point back into the source or build tree. The archive
# is left out: its debug information names the sources it was built from.
if leaks=$(grep -rlF -e "$src" -e "$build" "$prefix" --exclude='*.a'); then
  fail "installed files name the source or build tree: $leaks"
fi
# The public headers, and no private one: the umbrella header and what it
# includes, the TCP errors a caller may catch among them; not the classes
# behind the interfaces, the TCP client or the helpers.
for header in ostrel.h api/KQConnectionFactory.h messaging/KQMQInterfaces.h messaging/KQTextMessage.h \
  core/Exceptions.h core/MainThread.h transport/KQTcpErrors.h; do
  [ -f "$prefix/include/ostrel/$header" ] || fail "include/ostrel/$header was not installed"
done
for header in api/KQSession.h api/KQConnection.h api/KQMessageConsumer.h api/KQMQContext.h \
  messaging/KQMQTransportRabbitMQ.h stomp/KQStompClient.h transport/KQTcpClient.h \
  transport/KQAbstractCommAdapter.h wire/KQStompFrame.h core/Checked.h core/Convert.h; do
  [ ! -e "$prefix/include/ostrel/$header" ] || fail "the private header $header was installed"
done
[ ! -e "$prefix/include/tests" ] && [ ! -e "$prefix/include/ostrel/tests" ] || fail "test headers were installed"

# The examples as an outside project, against the installed CMake package only.
cmake -S "$src/examples" -B "$work/examples" -G Ninja \
  -DCMAKE_BUILD_TYPE="$config" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > "$work/examples.configure.log" ||
  { cat "$work/examples.configure.log"; fail "configuring the examples failed"; }
found=$(sed -n 's/^Ostrel_DIR:PATH=//p' "$work/examples/CMakeCache.txt")
[ "$found" = "$prefix/$libdir/cmake/Ostrel" ] || fail "find_package(Ostrel) found $found"
grep -qxF -- "-- Ostrel $version (package ${version%%[!0-9.]*})" "$work/examples.configure.log" ||
  fail "the package does not report version $version"
cmake --build "$work/examples"

# The same library through pkg-config alone.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion ostrel)" = "$version" ] || fail "ostrel.pc does not carry version $version"
# shellcheck disable=SC2046 # the flags are words
$launcher "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror "$src/examples/RequestReply.cpp" \
  -o "$work/request_reply_pkgconfig" $(pkg-config --cflags --libs ostrel)

if [ -z "${OSTREL_TEST_STOMP_PORT:-}" ]; then
  [ "${OSTREL_REQUIRE_RABBITMQ:-}" = 1 ] && fail "OSTREL_TEST_STOMP_PORT is not set"
  echo "OSTREL_TEST_STOMP_PORT is not set: built, not run"
  exit 77
fi

# The example sends five messages and exits 0 once its listener has all of them.
status=0
timeout 60 "$work/examples/example_queue_context" "stomp://127.0.0.1:$OSTREL_TEST_STOMP_PORT" \
  > "$work/run.log" 2>&1 || status=$?
cat "$work/run.log"
[ "$status" -eq 0 ] || fail "example_queue_context exited with $status"
[ "$(grep -c '^received: message [1-5]$' "$work/run.log")" -eq 5 ] || fail "five messages did not arrive"

rm -rf "$work"
echo "install test passed"
