#!/usr/bin/env bash
# Makes the certificates the TLS tests need in DIR, with openssl:
#   ca.pem/ca.key                the operator's CA
#   station.pem/station.key      the station (CN and SAN localhost, 127.0.0.1)
#   station_rsa.pem/.key         the same station with an RSA key
#   master.pem/master.key        a master the CA issued
#   master_expired.pem           the same master, validity ended yesterday
#   other_ca.pem, master_other_ca.pem/.key   a master of another CA
set -euo pipefail
dir="$1"
cd "$dir"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)

openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 30 -subj "/CN=IEC104 test CA" 2>/dev/null
openssl req -x509 "${ec[@]}" -keyout other_ca.key -out other_ca.pem -days 30 -subj "/CN=Other CA" 2>/dev/null

# issue NAME CA DAYS OUT [extensions]; KEY=rsa for an RSA key
issue() {
    local key=("${ec[@]}")
    [[ "${KEY:-}" == rsa ]] && key=(-newkey rsa:2048 -nodes)
    openssl req "${key[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days "$3" \
        -out "$4.pem" ${5:+-extfile "$5"} 2>/dev/null
}
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > station.ext
issue station ca 30 station station.ext
KEY=rsa issue station_rsa ca 30 station_rsa station.ext
issue master ca 30 master
openssl x509 -req -in master.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1 \
    -out master_expired.pem 2>/dev/null
issue master_other_ca other_ca 30 master_other_ca
