#!/usr/bin/env bash
# Fresh certificates for the Windows network tests, made with the openssl
# command in the folder given: a test CA (which the Wine prefix then trusts), the
# download host's certificate, one for another host, an expired one, and one
# from a CA nobody trusts (served with that CA, so the chain is complete).
set -euo pipefail
dir=$1
host=$2
rm -rf "$dir"
mkdir -p "$dir/ca-db"
cd "$dir"

# RSA: Wine's certificate chain check rejects a valid ECDSA signature now and then
# (seen with an s value one byte short), which made a random run fail.
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

ca() {  # name, subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 2 -sha256 -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null
}

cat >leaf.ext <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT

# leaf name, issuer, dns name, then either a day count or a start and end date.
leaf() {
  local name=$1 issuer=$2 dns=$3
  shift 3
  key "$name.key"
  openssl req -new -key "$name.key" -subj "/CN=$dns" -out "$name.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s\n' "$dns" | cat leaf.ext - >"$name.ext"
  if [ $# -eq 1 ]; then
    openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial -days "$1" -sha256 \
      -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  else
    # A validity in the past needs openssl ca, which takes explicit dates.
    : >ca-db/index.txt
    cat >ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = ca-db/index.txt
new_certs_dir = ca-db
serial = ca-db/serial
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
CNF
    openssl rand -hex 8 >ca-db/serial
    openssl ca -batch -config ca.cnf -cert "$issuer.pem" -keyfile "$issuer.key" -in "$name.csr" -startdate "$1" \
      -enddate "$2" -extfile "$name.ext" -notext -out "$name.pem" 2>/dev/null
  fi
}

ca ca "Velmora Test CA"
ca stranger "Stranger CA"
leaf good ca "$host" 2
leaf wrong ca other.example 2
leaf expired ca "$host" 20200101000000Z 20200108000000Z
leaf untrusted stranger "$host" 2
cat untrusted.pem stranger.pem >untrusted-chain.pem
