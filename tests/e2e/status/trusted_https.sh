#!/usr/bin/env bash
# A status post over HTTPS to a service whose certificate the system trusts. The
# lab's test CA is made trusted only inside a private mount namespace, by binding
# a CA bundle that also holds it over the system's bundle; the machine's own
# bundle is never changed.
set -euo pipefail

: "${FERROW_SOURCE_DIR:?}" "${FERROW_BINARY_DIR:?}"
BUNDLE=/etc/ssl/certs/ca-certificates.crt
TEST_BIN="$FERROW_BINARY_DIR/bin/test_status"

if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "needs root and unshare for a private mount namespace" >&2
  exit 1
fi
[ -x "$TEST_BIN" ] || { echo "missing $TEST_BIN" >&2; exit 1; }
[ -f "$BUNDLE" ] || { echo "missing $BUNDLE" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$FERROW_SOURCE_DIR/lab/make-certs.sh" "$work/certs"
cat "$BUNDLE" "$work/certs/ca.pem" >"$work/bundle.crt"
before=$(sha256sum "$BUNDLE")

out=$(unshare -m --propagation private bash -c '
  set -e
  mount --bind "$1" "$2"
  FERROW_STATUS_TEST_CERTS="$3" "$4" --gtest_also_run_disabled_tests \
    --gtest_filter="Delivery.DISABLED_TrustedHttpsIsDelivered"
' _ "$work/bundle.crt" "$BUNDLE" "$work/certs" "$TEST_BIN" 2>&1) || { echo "$out"; exit 1; }
echo "$out"

# Exactly the one test ran and passed.
grep -q '^\[  PASSED  \] 1 test\.' <<<"$out" || { echo "the trusted HTTPS test did not run" >&2; exit 1; }
# The machine's bundle is as it was.
[ "$(sha256sum "$BUNDLE")" = "$before" ] || { echo "system CA bundle changed" >&2; exit 1; }
echo "trusted HTTPS delivery: ok"
