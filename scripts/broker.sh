#!/usr/bin/env bash
# Local RabbitMQ for runs and tests.
#
#   broker.sh start   start the Debian rabbitmq-server when nothing answers on
#                     localhost:5672, wait for it, then make sure the vhost /api
#                     exists, guest has full rights on it and the durable topic
#                     exchange tavik.api is declared (all idempotent)
#   broker.sh stop    stop the broker, but only when this script started it
#                     and the caller is the one that started it; called by
#                     hand, also the broker that run.sh started
#
# The caller is identified by its process id (the parent of this script), or by
# IEC_BROKER_OWNER when set, so that a test run does not stop the broker that a
# daemon run started and still uses. run.sh starts the broker as owner "run.sh"
# and then becomes the daemon, so no process is left to stop it but a person.
set -euo pipefail

port=5672
vhost=/api
exchange=tavik.api
marker=/tmp/iec_controller_broker.started
owner="${IEC_BROKER_OWNER:-$PPID}"

log() { echo "broker.sh: $*" >&2; }

answers() {
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}

install_broker() {
    if ! command -v rabbitmq-server >/dev/null || [[ ! -x /usr/sbin/rabbitmqctl ]]; then
        log "installing rabbitmq-server"
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends rabbitmq-server
    fi
    if ! /usr/bin/python3 -c 'import pika' 2>/dev/null; then
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends python3-pika
    fi
}

# The Erlang node is named after the short host name, which must resolve.
ensure_hostname_resolves() {
    local host
    host="$(hostname -s)"
    if ! getent hosts "$host" >/dev/null; then
        log "adding $host to /etc/hosts"
        echo "127.0.0.1 $host" >>/etc/hosts
    fi
}

wait_until_answers() {
    local i
    for ((i = 0; i < 180; i++)); do
        answers && return 0
        sleep 0.5
    done
    return 1
}

ctl() {
    timeout 120 rabbitmqctl -q "$@"
}

prepare_vhost() {
    if ! ctl await_startup >/dev/null 2>&1; then
        log "rabbitmqctl cannot reach the local node; vhost $vhost not checked"
        return 0
    fi
    if ! ctl list_vhosts | grep -qx -- "$vhost"; then
        ctl add_vhost "$vhost" >/dev/null
    fi
    ctl set_permissions -p "$vhost" guest '.*' '.*' '.*' >/dev/null
}

declare_exchange() {
    /usr/bin/python3 - "$port" "$vhost" "$exchange" <<'EOF'
import sys, pika
port, vhost, exchange = int(sys.argv[1]), sys.argv[2], sys.argv[3]
params = pika.ConnectionParameters('127.0.0.1', port, vhost,
                                   pika.PlainCredentials('guest', 'guest'))
conn = pika.BlockingConnection(params)
conn.channel().exchange_declare(exchange, 'topic', durable=True)
conn.close()
EOF
}

start() {
    if ! answers; then
        install_broker
        ensure_hostname_resolves
        log "starting rabbitmq-server"
        rabbitmq-server -detached
        if ! wait_until_answers; then
            log "RabbitMQ did not answer on localhost:$port; see /var/log/rabbitmq/"
            exit 1
        fi
        echo "$owner" >"$marker"
    fi
    prepare_vhost
    declare_exchange
    log "RabbitMQ ready on localhost:$port, vhost $vhost, exchange $exchange"
}

stop() {
    [[ -f "$marker" ]] || return 0
    local started_by
    started_by="$(cat "$marker")"
    if [[ "$started_by" != "$owner" ]] && ! [[ "$started_by" == run.sh && -z "${IEC_BROKER_OWNER:-}" ]]; then
        return 0
    fi
    log "stopping rabbitmq-server"
    ctl stop >/dev/null 2>&1 || true
    local i
    for ((i = 0; i < 60; i++)); do
        answers || break
        sleep 0.5
    done
    rm -f "$marker"
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
