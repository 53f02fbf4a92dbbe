#!/usr/bin/env bash
# Installs the built library into a scratch prefix and uses it as an outside
# project would: builds examples/ on its own with find_package(Ostrel), builds
# one example with pkg-config alone, and runs the queue example against the
# test broker (OSTREL_TEST_STOMP_PORT on 127.0.0.1). For a shared build it
# also checks the SONAME and that only the public API is exported, and makes
# the Debian packages (cpack -G DEB), checks what they hold and runs lintian
# on them. find_package, pkg-config and Debian must agree on which versions
# the package meets (a release candidate comes before its release).
#   install_test.sh SOURCE_DIR BUILD_DIR WORK_DIR LIBDIR BUILD_TYPE CXX VERSION_TEXT PACKAGE_VERSION
#     DEBIAN_VERSION static|shared
# Exits 77 (skipped) after the build steps when no broker is named, unless
# OSTREL_REQUIRE_RABBITMQ=1 makes that a failure.
set -euo pipefail

src=$1 build=$2 work=$3 libdir=$4 config=$5 cxx=$6 version=$7 package_version=$8 deb_version=$9 linkage=${10}
prefix=$work/prefix
major=${version%%.*}
launcher=$(command -v ccache || true)

fail() { echo "install test: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

# Nothing installed may point back into the source or build tree. The
# libraries are left out: their debug information names the sources they were
# built from.
if leaks=$(grep -rlF -e "$src" -e "$build" "$prefix" --exclude='*.a' --exclude='*.so*'); then
  fail "installed files name the source or build tree: $leaks"
fi
# The public headers, and no private one: the umbrella header and what it
# includes, the TCP errors a caller may catch among them; not the classes
# behind the interfaces, the TCP client or the helpers.
for header in ostrel.h api/KQConnectionFactory.h messaging/KQMQInterfaces.h messaging/KQTextMessage.h \
  core/Exceptions.h core/MainThread.h core/Log.h core/Statistics.h transport/KQTcpErrors.h; do
  [ -f "$prefix/include/ostrel/$header" ] || fail "include/ostrel/$header was not installed"
done
for header in api/KQSession.h api/KQConnection.h api/KQMessageConsumer.h api/KQMQContext.h \
  messaging/KQMQTransportRabbitMQ.h stomp/KQStompClient.h transport/KQTcpClient.h \
  transport/KQAbstractCommAdapter.h wire/KQStompFrame.h core/Checked.h core/Convert.h core/Logging.h core/StatisticsCounters.h; do
  [ ! -e "$prefix/include/ostrel/$header" ] || fail "the private header $header was installed"
done
[ ! -e "$prefix/include/tests" ] && [ ! -e "$prefix/include/ostrel/tests" ] || fail "test headers were installed"

lib=$prefix/$libdir
if [ "$linkage" = shared ]; then
  [ -f "$lib/libostrel.so.${version%%[!0-9.]*}" ] || fail "libostrel.so.${version%%[!0-9.]*} was not installed"
  [ -L "$lib/libostrel.so.$major" ] && [ -L "$lib/libostrel.so" ] || fail "the libostrel.so links were not installed"
  [ ! -e "$lib/libostrel.a" ] || fail "a shared build installed libostrel.a"
  soname=$(readelf -d "$lib/libostrel.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libostrel.so.$major" ] || fail "the SONAME is '$soname', not libostrel.so.$major"
  if readelf -d "$lib/libostrel.so" | grep -qE '\((RPATH|RUNPATH)\)'; then fail "the installed library has a run path"; fi
  # The public API is exported, the classes behind it are not.
  exported=$(nm -D --defined-only -C "$lib/libostrel.so")
  for symbol in 'ostrel::TKQConnectionFactory::CreateTransport()' 'ostrel::NewGuidText[abi:cxx11]()' \
    'typeinfo for ostrel::EMQException' 'typeinfo for ostrel::ETcpSocketError' 'typeinfo for ostrel::ITextMessage'; do
    grep -qF -- "$symbol" <<< "$exported" || fail "libostrel.so does not export $symbol"
  done
  for internal in 'ostrel::TKQStompClient::' 'ostrel::TKQSession::' 'ostrel::TKQConnection::' \
    'ostrel::TKQTcpClient::' 'ostrel::TKQMQTransportRabbitMQ::' 'typeinfo for ostrel::TKQSession'; do
    if grep -qF -- "$internal" <<< "$exported"; then fail "libostrel.so exports the internal $internal"; fi
  done

  # The Debian packages: the run-time library, and the development files that
  # depend on exactly that version of it.
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
  runtime_deb=$work/deb/libostrel${major}_${deb_version}_$(dpkg --print-architecture).deb
  dev_deb=$work/deb/libostrel-dev_${deb_version}_$(dpkg --print-architecture).deb
  [ -f "$runtime_deb" ] && [ -f "$dev_deb" ] || fail "cpack did not make $runtime_deb and $dev_deb: $(ls "$work/deb")"
  runtime_files=$(dpkg-deb -c "$runtime_deb" | awk '$1 !~ /^d/ {print $6}')
  dev_files=$(dpkg-deb -c "$dev_deb" | awk '$1 !~ /^d/ {print $6}')
  [ "$(grep -c . <<< "$runtime_files")" -eq 4 ] &&
    grep -qE "/libostrel\.so\.$major\$" <<< "$runtime_files" &&
    grep -qE "/libostrel\.so\.$major\.[0-9.]+\$" <<< "$runtime_files" ||
    fail "the run-time package holds more or less than the library and its documents: $runtime_files"
  # Each package says what licence and what history it has.
  for deb in "$runtime_deb" "$dev_deb"; do
    name=$(dpkg-deb -f "$deb" Package)
    for doc in copyright changelog.gz; do
      dpkg-deb -c "$deb" | grep -qE " \./usr/share/doc/$name/$doc\$" || fail "$name lacks /usr/share/doc/$name/$doc"
    done
  done
  dpkg-deb --fsys-tarfile "$runtime_deb" | tar -xO "./usr/share/doc/libostrel$major/copyright" |
    grep -qx "License: Apache-2.0" || fail "the run-time package's copyright file names no Apache-2.0 licence"
  # The loader's cache is updated by a trigger, not by maintainer scripts.
  control_files=$(dpkg-deb --ctrl-tarfile "$runtime_deb" | tar -t)
  if grep -qE 'post(inst|rm)|pre(inst|rm)' <<< "$control_files"; then fail "the run-time package has maintainer scripts"; fi
  [ "$(dpkg-deb -I "$runtime_deb" triggers)" = "activate-noawait ldconfig" ] ||
    fail "the run-time package does not activate the ldconfig trigger"
  for file in include/ostrel/ostrel.h include/ostrel/transport/KQTcpErrors.h 'libostrel\.so' \
    'cmake/Ostrel/OstrelConfig\.cmake' 'cmake/Ostrel/OstrelTargets\.cmake' 'pkgconfig/ostrel\.pc'; do
    grep -qE "^\./usr/.*$file\$" <<< "$dev_files" || fail "the development package lacks $file"
  done
  if grep -qE 'libostrel\.so\.|KQSession\.h|KQTcpClient\.h' <<< "$dev_files"; then
    fail "the development package holds the run-time library or a private header"
  fi
  dpkg-deb -f "$runtime_deb" Depends | grep -qE '(^|, )libfmt[0-9]+ ' || fail "the run-time package does not depend on libfmt"
  dev_depends=$(dpkg-deb -f "$dev_deb" Depends)
  grep -qF "libostrel$major (= $deb_version)" <<< "$dev_depends" && grep -qF "libfmt-dev" <<< "$dev_depends" &&
    grep -qF "libssl-dev (>= 3.0)" <<< "$dev_depends" ||
    fail "the development package depends on '$dev_depends'"
  # No error or warning from lintian (information is shown, not failed on).
  lintian --display-info --fail-on error,warning "$runtime_deb" "$dev_deb" > "$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian found faults in the Debian packages"; }
  cat "$work/lintian.log"
else
  [ -f "$lib/libostrel.a" ] || fail "libostrel.a was not installed"
  [ ! -e "$lib/libostrel.so" ] || fail "a static build installed libostrel.so"
fi

# The examples as an outside project, against the installed CMake package only.
cmake -S "$src/examples" -B "$work/examples" -G Ninja \
  -DCMAKE_BUILD_TYPE="$config" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > "$work/examples.configure.log" ||
  { cat "$work/examples.configure.log"; fail "configuring the examples failed"; }
found=$(sed -n 's/^Ostrel_DIR:PATH=//p' "$work/examples/CMakeCache.txt")
[ "$found" = "$prefix/$libdir/cmake/Ostrel" ] || fail "find_package(Ostrel) found $found"
grep -qxF -- "-- Ostrel $version (package $package_version)" "$work/examples.configure.log" ||
  fail "the package does not report version $version (package $package_version)"
cmake --build "$work/examples"
if [ "$linkage" = shared ]; then
  readelf -d "$work/examples/example_queue_context" | grep -qF "[libostrel.so.$major]" ||
    fail "the example does not load libostrel.so.$major"
fi

# The same library through pkg-config alone.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion ostrel)" = "$package_version" ] || fail "ostrel.pc does not carry version $package_version"
[ "$(pkg-config --variable=version_text ostrel)" = "$version" ] || fail "ostrel.pc does not carry the text $version"
# shellcheck disable=SC2046 # the flags are words
$launcher "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror "$src/examples/RequestReply.cpp" \
  -o "$work/request_reply_pkgconfig" $(pkg-config --cflags --libs ostrel)

# find_package, pkg-config and dpkg agree on which versions this one meets: a
# release candidate meets the minor version before its release, not the
# release itself (nor the next one).
numbers=${version%%-*}
release_minor=${numbers#*.}
release_minor=${release_minor%%.*}
requests=("$numbers" "$major.$((release_minor + 1))")
[ "$release_minor" -gt 0 ] && requests+=("$major.$((release_minor - 1))")
mkdir -p "$work/find"
cat > "$work/find/CMakeLists.txt" <<'EOF_CMAKE'
cmake_minimum_required(VERSION 3.25)
project(find_ostrel LANGUAGES CXX)
find_package(Ostrel ${REQUEST} QUIET)
message(STATUS "met: ${Ostrel_FOUND}")
EOF_CMAKE
for request in "${requests[@]}"; do
  rm -rf "$work/find/build"
  cmake -S "$work/find" -B "$work/find/build" -G Ninja -DREQUEST="$request" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON > "$work/find.log" 2>&1 ||
    { cat "$work/find.log"; fail "configuring find_package(Ostrel $request) failed"; }
  if [ "$request" = "$numbers" ]; then
    expected=$([ "$version" = "$numbers" ] && echo yes || echo no)
  elif [ "$request" = "$major.$((release_minor + 1))" ]; then
    expected=no
  else
    expected=yes
  fi
  cmake_met=$(grep -qx -- '-- met: 1' "$work/find.log" && echo yes || echo no)
  pc_met=$(pkg-config --atleast-version "$request" ostrel && echo yes || echo no)
  deb_met=$(dpkg --compare-versions "$deb_version" ge "$request" && echo yes || echo no)
  [ "$cmake_met $pc_met $deb_met" = "$expected $expected $expected" ] ||
    fail "$version meets $request: expected $expected; find_package $cmake_met, pkg-config $pc_met, dpkg $deb_met"
done

# A caller names every error it may catch, the TCP errors included, and
# catches by its type what the library throws (across the shared library's
# boundary too): a refused connect on 127.0.0.1.
cat > "$work/catch.cpp" <<'EOF_CPP'
#include <cstdio>
#include <type_traits>

#include <ostrel/ostrel.h>

using namespace ostrel;
static_assert(std::is_base_of_v<EMQException, ETcpError> && std::is_base_of_v<ETcpError, ETcpSocketError> &&
              std::is_base_of_v<ETcpSocketError, ETcpConnectError> && std::is_base_of_v<ETcpSocketError, ETcpWriteTimeout> &&
              std::is_base_of_v<ETcpError, ETcpConnClosedGracefully> && std::is_base_of_v<ETcpError, ETcpNotConnected> &&
              std::is_base_of_v<EMQException, EKQStompServerErrorMessage>);

int main() {
    TKQConnectionFactory factory;
    factory.SetBrokerURL("stomp://127.0.0.1:1");
    try {
        factory.CreateConnection()->Start();
    } catch (const ETcpSocketError& e) {
        std::printf("ETcpSocketError %d: %s\n", e.GetErrorCode(), e.what());
        return 2;
    } catch (const EMQException& e) {
        std::printf("EMQException: %s\n", e.what());
        return 0;
    } catch (...) {
        return 3;
    }
    return 4;
}
EOF_CPP
# shellcheck disable=SC2046 # the flags are words
$launcher "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror "$work/catch.cpp" -o "$work/catch" \
  $(pkg-config --cflags --libs ostrel)
status=0
LD_LIBRARY_PATH=$lib "$work/catch" > "$work/catch.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$work/catch.log"; fail "a refused connect was not caught as EMQException ($status)"; }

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
