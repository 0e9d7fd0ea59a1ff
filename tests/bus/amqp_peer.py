#!/usr/bin/python3
"""An AMQP peer for the bus tests, on pika: it publishes, inspects and takes
messages the way the platform's services would, without our own client code.

amqp_peer.py [--port N] [--vhost V] [--host H] COMMAND ...
  declare-exchange NAME            topic exchange, durable with --durable
  delete-exchange NAME
  publish EXCHANGE KEY BODY ...    one message per KEY BODY pair, in order;
                                   BODY is hex when it starts with "hex:",
                                   a file's content with "file:";
                                   --confirm waits for the broker's confirm of
                                   each, --interval-ms N between messages
  capture QUEUE EXCHANGE KEY       declares a queue bound to KEY, durable
                                   with --durable
  take QUEUE                       prints and acknowledges every ready message,
                                   one JSON object per line
  queue-state QUEUE                prints "<ready messages> <consumers>"
  delete-queue QUEUE
"""
import argparse
import json
import sys
import time

import pika


def body_bytes(text):
    if text.startswith("hex:"):
        return bytes.fromhex(text[4:])
    if text.startswith("file:"):
        with open(text[5:], "rb") as f:
            return f.read()
    return text.encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=5672)
    parser.add_argument("--vhost", default="/api")
    parser.add_argument("--persistent", action="store_true")
    parser.add_argument("--durable", action="store_true")
    parser.add_argument("--confirm", action="store_true")
    parser.add_argument("--interval-ms", type=int, default=0)
    parser.add_argument("command")
    parser.add_argument("args", nargs="*")
    opts = parser.parse_args()

    params = pika.ConnectionParameters(opts.host, opts.port, opts.vhost,
                                       pika.PlainCredentials("guest", "guest"))
    conn = pika.BlockingConnection(params)
    ch = conn.channel()
    cmd, args = opts.command, opts.args
    if cmd == "declare-exchange":
        ch.exchange_declare(args[0], "topic", durable=opts.durable)
    elif cmd == "delete-exchange":
        ch.exchange_delete(args[0])
    elif cmd == "publish":
        props = pika.BasicProperties(delivery_mode=2 if opts.persistent else 1)
        if opts.confirm:
            ch.confirm_delivery()
        for key, body in zip(args[1::2], args[2::2]):
            ch.basic_publish(args[0], key, body_bytes(body), props)
            time.sleep(opts.interval_ms / 1000)
    elif cmd == "capture":
        ch.queue_declare(args[0], durable=opts.durable, auto_delete=False)
        ch.queue_bind(args[0], args[1], args[2])
    elif cmd == "take":
        while True:
            method, props, body = ch.basic_get(args[0], auto_ack=True)
            if method is None:
                break
            print(json.dumps({"routing_key": method.routing_key,
                              "body_hex": body.hex(),
                              "content_type": props.content_type,
                              "content_encoding": props.content_encoding}))
    elif cmd == "queue-state":
        ok = ch.queue_declare(args[0], passive=True).method
        print(ok.message_count, ok.consumer_count)
    elif cmd == "delete-queue":
        ch.queue_delete(args[0])
    else:
        sys.exit("unknown command " + cmd)
    conn.close()


if __name__ == "__main__":
    main()
