#!/usr/bin/env bash
# Configures the project with wrong built-in settings and checks that each
# stops configure with a message naming the variable; then checks that a
# valid custom set is embedded as given.
# The rules themselves are applied by appcheck-settings-check, the one
# already built.
# Every case configures one build tree: the first configure finds the
# compiler and the packages, each later one keeps what its cache holds of
# them and starts from the settings' defaults (the project's own cache
# entries, APPCHECK_* and appcheck_*, removed), with no file a configure
# makes from the settings (dev/, generated/): so each case sees what a
# fresh tree would, at a fraction of a fresh configure's cost.
# Usage: settings_test.sh SOURCE_DIR WORK_DIR SETTINGS_CHECKER
set -uo pipefail
source_dir=$1
work=$2
checker=$3
rm -rf "$work" && mkdir -p "$work"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/rsa.pem" 2>/dev/null
openssl pkey -in "$work/rsa.pem" -pubout -out "$work/rsa_pub.pem"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.pem" 2>/dev/null
openssl pkey -in "$work/ec.pem" -pubout -out "$work/ec_pub.pem"
openssl rsa -in "$work/rsa.pem" -RSAPublicKey_out -out "$work/pkcs1_pub.pem" 2>/dev/null
cat "$work/rsa_pub.pem" "$work/pkcs1_pub.pem" >"$work/two_keys_pub.pem"
# Keys with which anyone holding the public key could make answers that open.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3 \
  -out "$work/e3.pem" 2>/dev/null
openssl pkey -in "$work/e3.pem" -pubout -out "$work/e3_pub.pem"
openssl rsa -in "$work/e3.pem" -RSAPublicKey_out -out "$work/e3_pkcs1_pub.pem" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out "$work/rsa512.pem" 2>/dev/null
openssl pkey -in "$work/rsa512.pem" -pubout -out "$work/rsa512_pub.pem"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/rsa2048.pem" 2>/dev/null
openssl pkey -in "$work/rsa2048.pem" -pubout -out "$work/rsa2048_pub.pem"
# No generator makes an even exponent: write the SubjectPublicKeyInfo by hand
# around a real modulus. Exponents of one machine word are printed in
# decimal, larger ones as hex bytes, so both forms are covered.
modulus=$(openssl rsa -pubin -in "$work/rsa_pub.pem" -noout -modulus | cut -d= -f2)
spki_with_exponent() {  # EXPONENT OUT
  printf '%s\n' 'asn1=SEQUENCE:spki' '[spki]' 'alg=SEQUENCE:alg' 'key=BITWRAP,SEQUENCE:rsakey' \
    '[alg]' 'oid=OID:rsaEncryption' 'null=NULL' '[rsakey]' "n=INTEGER:0x$modulus" "e=INTEGER:$1" >"$work/spki.cnf"
  openssl asn1parse -genconf "$work/spki.cnf" -out "$work/spki.der" >/dev/null &&
    openssl pkey -pubin -inform DER -in "$work/spki.der" -out "$2"
}
spki_with_exponent 65538 "$work/even_pub.pem"
spki_with_exponent 0x100000000000000000000 "$work/even_big_pub.pem"
spki_with_exponent 0x100000000000000000001 "$work/odd_big_pub.pem"
spki_with_exponent 65535 "$work/e65535_pub.pem"
# Odd and large, but not below the modulus: OpenSSL will not use the key.
spki_with_exponent "0x1$(printf '0%.0s' $(seq 1023))1" "$work/e_2_4096_plus_1_pub.pem"

# Two CAs for APPCHECK_CA_FILE, one bundle with text between its blocks
# that would end the raw string the certificates are embedded in.
for name in ca1 ca2; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/$name-key.pem" \
    -out "$work/$name.pem" -days 2 -subj "/CN=settings test $name" 2>/dev/null
done
{ echo 'Bundle )appcheck_pem"; int x = 1; //'; cat "$work/ca1.pem"; echo '# )appcheck_pem"'; cat "$work/ca2.pem"; } \
  >"$work/bundle.pem"
sed 's/$/\r/' "$work/bundle.pem" >"$work/bundle_crlf.pem"
cat "$work/ca1.pem" "$work/ca1-key.pem" >"$work/ca_with_key.pem"
sed '2s/^.\{4\}/AAAA/' "$work/ca1.pem" >"$work/garbled_ca.pem"
# Pins: the SHA-256 of two real SubjectPublicKeyInfo structures.
pin_of() { openssl pkey -pubin -in "$1" -outform DER | openssl dgst -sha256 -binary | base64; }
pin1=$(pin_of "$work/rsa_pub.pem")
pin2=$(pin_of "$work/ec_pub.pem")

good_key=0123456789abcdef0123456789abcdef
# No tests, service or Java binding: looking for a JDK alone takes a second.
base=(-DAPPCHECK_BUILD_TESTS=OFF -DAPPCHECK_BUILD_DEVSERVER=OFF -DAPPCHECK_BUILD_JAVA=OFF -DAPPCHECK_SETTINGS_CHECKER="$checker"
      -DAPPCHECK_PUBLIC_KEY_FILE="$work/rsa_pub.pem" -DAPPCHECK_APP_KEY=$good_key)

failures=0
passed=0
tree=$work/tree

# configure_case -Dsetting...: configures the tree with the base settings and
# these, as a fresh tree would be; prints CMake's output, fails as it does.
configure_case() {
  rm -rf "${tree:?}/dev" "$tree/generated" "$tree/settings-check-input"
  cmake -S "$source_dir" -B "$tree" -U 'APPCHECK_*' -U 'appcheck_*' "${base[@]}" "$@" 2>&1
}

# expect_failure VARIABLE -Dsetting...: configure must fail and name VARIABLE.
expect_failure() {
  local variable=$1; shift
  local output
  if output=$(configure_case "$@"); then
    echo "FAIL: configure accepted $*"
    failures=$((failures + 1))
  elif ! grep -q "$variable" <<<"$output"; then
    echo "FAIL: configure rejected $* without naming $variable:"
    echo "$output" | grep -A3 'CMake Error' | head -n 8
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
}

# expect_weak_key FILE REASON: configure must refuse the key file, naming
# APPCHECK_PUBLIC_KEY_FILE and giving the reason (an extended regex, matched
# with CMake's line wrapping undone).
expect_weak_key() {
  local output
  if output=$(configure_case -DAPPCHECK_PUBLIC_KEY_FILE="$1"); then
    echo "FAIL: configure accepted the weak key $1"
    failures=$((failures + 1))
  elif ! grep -q APPCHECK_PUBLIC_KEY_FILE <<<"$output" || ! tr -s ' \n' '  ' <<<"$output" | grep -Eq -- "$2"; then
    echo "FAIL: configure rejected $1 without naming APPCHECK_PUBLIC_KEY_FILE and '$2':"
    echo "$output" | grep -A4 'CMake Error' | head -n 8
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
}

expect_failure APPCHECK_APP_KEY -DAPPCHECK_APP_KEY=0123456789abcdef0123456789abcde
expect_failure APPCHECK_APP_KEY -DAPPCHECK_APP_KEY=0123456789ABCDEF0123456789ABCDEF
expect_failure APPCHECK_APP_KEY -DAPPCHECK_APP_KEY=0123456789abcdef0123456789abcdeg
expect_failure APPCHECK_PUBLIC_KEY_FILE -DAPPCHECK_PUBLIC_KEY_FILE="$work/missing.pem"
expect_failure APPCHECK_PUBLIC_KEY_FILE -DAPPCHECK_PUBLIC_KEY_FILE="$work/ec_pub.pem"
expect_failure APPCHECK_PUBLIC_KEY_FILE -DAPPCHECK_PUBLIC_KEY_FILE="$work/rsa.pem"
expect_failure APPCHECK_PUBLIC_KEY_FILE -DAPPCHECK_PUBLIC_KEY_FILE="$work/two_keys_pub.pem"
expect_weak_key "$work/e3_pub.pem" 'exponent is even or below 65537'
expect_weak_key "$work/e65535_pub.pem" 'exponent is even or below 65537'
expect_weak_key "$work/even_pub.pem" 'exponent is even or below 65537'
expect_weak_key "$work/even_big_pub.pem" 'exponent is even or below 65537'
expect_weak_key "$work/rsa512_pub.pem" '512-bit modulus'
expect_weak_key "$work/e3_pkcs1_pub.pem" 'exponent is even or below 65537'
expect_weak_key "$work/e_2_4096_plus_1_pub.pem" 'OpenSSL will not use its modulus and exponent \(OpenSSL: bad e value\)'

# Strong keys of other shapes are taken: 2048 bits, an odd exponent too
# large for one machine word, and the PKCS #1 form (BEGIN RSA PUBLIC KEY).
for key in rsa2048_pub odd_big_pub pkcs1_pub; do
  if ! output=$(configure_case -DAPPCHECK_PUBLIC_KEY_FILE="$work/$key.pem"); then
    echo "FAIL: configure rejected $key.pem:"
    echo "$output" | grep -A3 'CMake Error' | head -n 8
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
done
expect_failure APPCHECK_VERSION_API_CODE -DAPPCHECK_VERSION_API_CODE=5a0c9e3b71d24f86
expect_failure APPCHECK_VERSION_API_CODE -DAPPCHECK_VERSION_API_CODE=5A0C9E3B71D24F8
expect_failure APPCHECK_ANNOUNCEMENT_API_CODE -DAPPCHECK_ANNOUNCEMENT_API_CODE=C3E17B9042AF6D5G
expect_failure APPCHECK_ANNOUNCEMENT_API_CODE -DAPPCHECK_VERSION_API_CODE=AAAAAAAAAAAAAAAA -DAPPCHECK_ANNOUNCEMENT_API_CODE=AAAAAAAAAAAAAAAA
for url in 'https://[::1' 'https://::1:18443' 'https://[::1]]:18443' 'https://[127.0.0.1]:443' 'https://[]:443' \
    'https://[::1]x' 'https://[::1]:' 'https://user@127.0.0.1' 'https://user:secret@127.0.0.1:18443' \
    'ftp://127.0.0.1' 'https//127.0.0.1' 'https://127.0.0.1:99999999999' 'https://127.0.0.1?x=1'; do
  expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL="$url"
done
expect_failure APPCHECK_CA_FILE -DAPPCHECK_BASE_URL=https://127.0.0.1 -DAPPCHECK_CA_FILE="$work/missing.pem"
expect_failure APPCHECK_CA_FILE -DAPPCHECK_BASE_URL=https://127.0.0.1 -DAPPCHECK_CA_FILE="$work/rsa_pub.pem"
expect_failure APPCHECK_CA_FILE -DAPPCHECK_BASE_URL=https://127.0.0.1 -DAPPCHECK_CA_FILE="$work/ca_with_key.pem"
expect_failure APPCHECK_CA_FILE -DAPPCHECK_BASE_URL=https://127.0.0.1 -DAPPCHECK_CA_FILE="$work/garbled_ca.pem"
for pins in "sha1//$pin1" "SHA256//$pin1" "sha256//${pin1:1}" "sha256//${pin1%=}" "sha256//${pin1:0:42}!=" \
    "sha256//${pin1:0:42}-=" "sha256//${pin1:0:42}B=" "sha256//$pin1;" ";sha256//$pin1" \
    "sha256//$pin1;;sha256//$pin2" "sha256//$pin1; sha256//$pin2" "$pin1"; do
  expect_failure APPCHECK_PINNED_KEYS -DAPPCHECK_BASE_URL=https://127.0.0.1 -DAPPCHECK_PINNED_KEYS="$pins"
done
expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL=http://127.0.0.1/
expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL=http://127.0.0.1:0
expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL=http://127.0.0.1:70000
expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL=http://:8080
label63=$(printf 'a%.0s' $(seq 63))
expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL="https://${label63}a.example"
expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL="https://$label63.$label63.$label63.$label63.example"
expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL=https://service..example
expect_failure APPCHECK_BASE_URL -DAPPCHECK_BASE_URL=https://256.0.0.1
expect_failure APPCHECK_CURRENT_VERSION -DAPPCHECK_CURRENT_VERSION=

# embedded_text DIR FIELD: the raw string literal of FIELD in the generated
# settings.
embedded_text() {
  awk -v field="$2 = R\"appcheck_pem(" '
    index($0, field) { inside = 1; $0 = substr($0, index($0, field) + length(field)) }
    inside && index($0, ")appcheck_pem\";") { printf "%s", substr($0, 1, index($0, ")appcheck_pem\";") - 1); exit }
    inside { print }' "$1/generated/built_in_settings.cpp"
}

# expect_accepted CHECK -Dsetting...: configure must succeed, then CHECK runs
# with the build directory as its argument and must succeed.
expect_accepted() {
  local check=$1; shift
  local output
  if ! output=$(configure_case "$@"); then
    echo "FAIL: configure rejected $*:"
    echo "$output" | grep -A3 'CMake Error' | head -n 8
    failures=$((failures + 1))
  elif ! "$check" "$tree"; then
    echo "FAIL: $check after configuring with $*"
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
}

nothing_embedded() { [ -z "$(embedded_text "$1" caCertificates)" ]; }

# Base URLs of every accepted form, embedded as given. A loopback https URL,
# any host and port, trusts the development CA (the development service's);
# any other https URL the platform store (nothing embedded).
for url in https://127.0.0.1 HTTPS://localhost:18443 'https://[::1]:28443' https://LocalHost:1 'http://[::1]' \
    http://127.0.0.1:28443 'https://[2001:db8::7]:443' 'hTTp://192.0.2.7:65535' https://service.example \
    https://127.0.0.2:18443; do
  url_embedded() {
    grep -qF "baseUrl = \"$url\";" "$1/generated/built_in_settings.cpp" || return 1
    case "$url" in
      [Hh][Tt][Tt][Pp][Ss]://127.0.0.1* | [Hh][Tt][Tt][Pp][Ss]://\[::1\]* | [Hh][Tt][Tt][Pp][Ss]://[Ll][Oo][Cc][Aa][Ll][Hh][Oo][Ss][Tt]*)
        diff "$1/dev/dev-ca.pem" <(embedded_text "$1" caCertificates) ;;
      *) [ -z "$(embedded_text "$1" caCertificates)" ] ;;
    esac
  }
  expect_accepted url_embedded -DAPPCHECK_BASE_URL="$url"
done
# Told not to, a loopback URL trusts the platform store too.
expect_accepted nothing_embedded -DAPPCHECK_BASE_URL=https://127.0.0.1:28443 -DAPPCHECK_TRUST_DEV_CA=OFF
# The development CA may be named before it exists: it is made, checked and
# embedded by the same configure (configure_case removes the tree's dev/).
dev_ca_named() { diff "$1/dev/dev-ca.pem" <(embedded_text "$1" caCertificates); }
expect_accepted dev_ca_named -DAPPCHECK_BASE_URL=https://127.0.0.1:28443 -DAPPCHECK_CA_FILE="$tree/dev/dev-ca.pem"
# Named with an http URL and no development service, it is made and
# checked all the same, and not used.
expect_accepted nothing_embedded -DAPPCHECK_BASE_URL=http://127.0.0.1:28443 -DAPPCHECK_CA_FILE="$tree/dev/dev-ca.pem"

# The certificates of a bundle are embedded, and only they: the text around
# them cannot end the raw string.
bundle_embedded() {
  diff <(cat "$work/ca1.pem" "$work/ca2.pem") <(embedded_text "$1" caCertificates) &&
    ! grep -q 'int x' "$1/generated/built_in_settings.cpp"
}
expect_accepted bundle_embedded -DAPPCHECK_BASE_URL=https://127.0.0.1:18443 -DAPPCHECK_CA_FILE="$work/bundle.pem"
# Written with CR LF, the same certificates are embedded, as read.
expect_accepted bundle_embedded -DAPPCHECK_BASE_URL=https://127.0.0.1:18443 -DAPPCHECK_CA_FILE="$work/bundle_crlf.pem"
# A key given in the PKCS #1 form is embedded as read: the same key, as a
# SubjectPublicKeyInfo block.
pkcs1_embedded_as_read() {
  diff <(openssl rsa -RSAPublicKey_in -in "$work/pkcs1_pub.pem" -pubout 2>/dev/null) <(embedded_text "$1" publicKey)
}
expect_accepted pkcs1_embedded_as_read -DAPPCHECK_PUBLIC_KEY_FILE="$work/pkcs1_pub.pem"
# With http the CA file is checked but not used.
expect_accepted nothing_embedded -DAPPCHECK_BASE_URL=http://127.0.0.1:18080 -DAPPCHECK_CA_FILE="$work/ca1.pem"
# Left at its default, the base URL trusts the development CA when it is
# https, and nothing when it is http.
default_trust() {
  local url
  url=$(sed -n 's/^APPCHECK_BASE_URL:STRING=//p' "$1/CMakeCache.txt")
  case "$url" in
    [Hh][Tt][Tt][Pp][Ss]://*)
      [ -s "$1/dev/dev-ca.pem" ] && diff "$1/dev/dev-ca.pem" <(embedded_text "$1" caCertificates) &&
        openssl verify -CAfile "$1/dev/dev-ca.pem" "$1/dev/server.pem" >/dev/null &&
        [ "$(stat -c %a "$1/dev/server-key.pem")" = 600 ] && [ "$(stat -c %a "$1/dev/dev-ca-key.pem")" = 600 ] ;;
    *) [ -z "$(embedded_text "$1" caCertificates)" ] ;;
  esac
}
expect_accepted default_trust
pins_embedded() { grep -qF "pinnedKeys = \"sha256//$pin1;sha256//$pin2\";" "$1/generated/built_in_settings.cpp"; }
expect_accepted pins_embedded -DAPPCHECK_BASE_URL=https://127.0.0.1 -DAPPCHECK_PINNED_KEYS="sha256//$pin1;sha256//$pin2"

# A valid custom set is embedded exactly as given. (The checker is the one
# built already: every fresh build tree, this suite's own included, shows
# that configure builds its own.)
dir=$tree
if configure_case -DAPPCHECK_BASE_URL=http://127.0.0.1:5555 -DAPPCHECK_VERSION_API_CODE=0123456789ABCDEF \
     -DAPPCHECK_ANNOUNCEMENT_API_CODE=FEDCBA9876543210 -DAPPCHECK_CURRENT_VERSION=2.1 >/dev/null; then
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
