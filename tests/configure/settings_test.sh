#!/usr/bin/env bash
# Configures the project with wrong built-in settings and checks that each
# stops configure with a message naming the variable; then checks that a
# valid custom set is embedded as given.
# Usage: settings_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source_dir=$1
work=$2
rm -rf "$work" && mkdir -p "$work"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/rsa.pem" 2>/dev/null
openssl pkey -in "$work/rsa.pem" -pubout -out "$work/rsa_pub.pem"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.pem" 2>/dev/null
openssl pkey -in "$work/ec.pem" -pubout -out "$work/ec_pub.pem"
openssl rsa -in "$work/rsa.pem" -RSAPublicKey_out -out "$work/pkcs1_pub.pem" 2>/dev/null

good_key=0123456789abcdef0123456789abcdef
base=(-DAPPCHECK_BUILD_TESTS=OFF -DAPPCHECK_BUILD_DEVSERVER=OFF
      -DAPPCHECK_PUBLIC_KEY_FILE="$work/rsa_pub.pem" -DAPPCHECK_APP_KEY=$good_key)

failures=0
passed=0
case_number=0

# expect_failure VARIABLE -Dsetting...: configure must fail and name VARIABLE.
expect_failure() {
  local variable=$1; shift
  case_number=$((case_number + 1))
  local dir="$work/case$case_number"
  local output
  if output=$(cmake -S "$source_dir" -B "$dir" "${base[@]}" "$@" 2>&1); then
    echo "FAIL: configure accepted $*"
    failures=$((failures + 1))
  elif ! grep -q "$variable" <<<"$output"; then
    echo "FAIL: configure rejected $* without naming $variable:"
    echo "$output" | grep -A3 'CMake Error' | head -n 8
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
  rm -rf "$dir"
}

expect_failure APPCHECK_APP_KEY -DAPPCHECK_APP_KEY=0123456789abcdef0123456789abcde
expect_failure APPCHECK_APP_KEY -DAPPCHECK_APP_KEY=0123456789ABCDEF0123456789ABCDEF
expect_failure APPCHECK_APP_KEY -DAPPCHECK_APP_KEY=0123456789abcdef0123456789abcdeg
expect_failure APPCHECK_PUBLIC_KEY_FILE -DAPPCHECK_PUBLIC_KEY_FILE="$work/missing.pem"
expect_failure APPCHECK_PUBLIC_KEY_FILE -DAPPCHECK_PUBLIC_KEY_FILE="$work/ec_pub.pem"
expect_failure APPCHECK_PUBLIC_KEY_FILE -DAPPCHECK_PUBLIC_KEY_FILE="$work/rsa.pem"
expect_failure APPCHECK_PUBLIC_KEY_FILE -DAPPCHECK_PUBLIC_KEY_FILE="$work/pkcs1_pub.pem"
expect_failure APPCHECK_VERSION_API_CODE -DAPPCHECK_VERSION_API_CODE=5a0c9e3b71d24f86
expect_failure APPCHECK_VERSION_API_CODE -DAPPCHECK_VERSION_API_CODE=5A0C9E3B71D24F8
expect_failure APPCHECK_ANNOUNCEMENT_API_CODE -DAPPCHECK_ANNOUNCEMENT_API_CODE=C3E17B9042AF6D5G
expect_failure APPCHECK_ANNOUNCEMENT_API_CODE -DAPPCHECK_VERSION_API_CODE=AAAAAAAAAAAAAAAA -DAPPCHECK_ANNOUNCEMENT_API_CODE=AAAAAAAAAAAAAAAA
expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL=https://127.0.0.1
expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL=http://127.0.0.1/
expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL=http://127.0.0.1:0
expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL=http://127.0.0.1:70000
expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL=http://:8080
expect_failure APPCHECK_CURRENT_VERSION -DAPPCHECK_CURRENT_VERSION=

# A valid custom set is embedded exactly as given.
dir="$work/custom"
if cmake -S "$source_dir" -B "$dir" "${base[@]}" -DAPPCHECK_BASE_URL=http://127.0.0.1:5555 \
     -DAPPCHECK_VERSION_API_CODE=0123456789ABCDEF -DAPPCHECK_ANNOUNCEMENT_API_CODE=FEDCBA9876543210 \
     -DAPPCHECK_CURRENT_VERSION=2.1 >/dev/null 2>&1; then
  generated="$dir/generated/built_in_settings.cpp"
  # Each value under its own field name: a swap of two codes would show.
  for expected in 'baseUrl = "http://127.0.0.1:5555";' "appKey = \"$good_key\";" \
      'announcementApiCode = "FEDCBA9876543210";' 'versionApiCode = "0123456789ABCDEF";' \
      'currentVersion = "2.1";'; do
    if ! grep -qF -- "$expected" "$generated"; then
      echo "FAIL: $expected not embedded"
      failures=$((failures + 1))
    fi
  done
  if ! grep -qF "$(sed -n 2p "$work/rsa_pub.pem")" "$generated" || [ -e "$dir/dev/private.pem" ]; then
    echo "FAIL: the given public key was not embedded, or a development key was generated anyway"
    failures=$((failures + 1))
  fi
  passed=$((passed + 1))
else
  echo "FAIL: a valid custom configuration was rejected"
  failures=$((failures + 1))
fi

echo "$passed passed, $failures failed"
rm -rf "$work"
[ "$failures" -eq 0 ]
