#!/bin/sh
# Makes the ES256 certificates of the signature tests: a root, an
# intermediate signed by it, a signing certificate signed by the
# intermediate, and an unrelated root. Valid for 100 years.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
key() { openssl ecparam -name prime256v1 -genkey -noout | openssl pkcs8 -topk8 -nocrypt -out "$1"; }
cat >"$tmp/ext" <<'X'
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
[leaf]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
X
for r in root other_root; do
  key "$tmp/$r.key"
  openssl req -x509 -new -key "$tmp/$r.key" -subj "/CN=tarqo test $r" -days 36500 \
    -config "$tmp/ext" -extensions ca -out "$r.pem"
done
key "$tmp/intermediate.key"
openssl req -new -key "$tmp/intermediate.key" -subj "/CN=tarqo test intermediate" -out "$tmp/intermediate.csr"
openssl x509 -req -in "$tmp/intermediate.csr" -CA root.pem -CAkey "$tmp/root.key" -CAcreateserial \
  -days 36500 -extfile "$tmp/ext" -extensions ca -out intermediate.pem
key signer.key
openssl req -new -key signer.key -subj "/CN=tarqo test signer" -out "$tmp/signer.csr"
openssl x509 -req -in "$tmp/signer.csr" -CA intermediate.pem -CAkey "$tmp/intermediate.key" -CAcreateserial \
  -days 36500 -extfile "$tmp/ext" -extensions leaf -out signer.pem
rm -f ./*.srl
