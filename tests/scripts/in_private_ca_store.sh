#!/usr/bin/env bash
# Runs a command in a mount namespace of its own in which the system's CA folder (/etc/ssl/certs)
# holds one CA of the test's making, whose certificate and key for localhost it finds in
# OSTREL_TEST_SYSTEM_CA (path without ".pem" and ".key"). Exits 77 (skipped) where no such
# namespace can be made.
#   in_private_ca_store.sh COMMAND...
set -u
if ! unshare -m true 2>/dev/null || [ ! -d /etc/ssl/certs ]; then
    echo "cannot create a mount namespace over /etc/ssl/certs (needs root): skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/certs"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$work/system-ca.key" -out "$work/system-ca.pem" >/dev/null 2>&1 || exit 1
cp "$work/system-ca.pem" "$work/certs/ca-certificates.crt"
cp "$work/system-ca.pem" "$work/certs/ostrel-test.pem"
openssl rehash "$work/certs" >/dev/null 2>&1 || exit 1
OSTREL_TEST_SYSTEM_CA=$work/system-ca unshare -m sh -c 'mount --make-rprivate / \
    && mount --bind "$1" /etc/ssl/certs && shift && exec "$@"' sh "$work/certs" "$@"
