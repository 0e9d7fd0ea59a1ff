#!/usr/bin/python3
"""IEC 104 master built on scapy's IEC 104 layer, independent of our codec.

Connects, sends STARTDT and a station interrogation for CA, prints READY
after the termination, then prints one JSON line per spontaneous ASDU:
{"type": 36, "ca": 10, "objects": [{"ioa": 132, "value": 230.5,
"time": [year, month, day, hour, minute, ms]}]}. Ends after --count such
ASDUs or --timeout seconds.
"""
import argparse
import json
import socket
import sys
import time

from scapy.contrib.scada.iec104 import (IEC104_I_Message_SingleIOA, IEC104_IO_C_IC_NA_1_IOA,
                                       IEC104_S_Message, IEC104_U_Message, iec104_decode)


class Link:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=10)
        self.buf = b""
        self.rx = 0
        self.tx = 0

    def send(self, pkt):
        self.sock.sendall(bytes(pkt))

    def frames(self, deadline):
        while time.time() < deadline:
            while len(self.buf) >= 2 and len(self.buf) >= 2 + self.buf[1]:
                n = 2 + self.buf[1]
                frame, self.buf = self.buf[:n], self.buf[n:]
                apdu = iec104_decode(frame)
                if hasattr(apdu, "type_id"):
                    self.rx = (self.rx + 1) % 32768
                    self.send(IEC104_S_Message(rx_seq_num=self.rx))
                yield apdu
            self.sock.settimeout(max(0.1, deadline - time.time()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                return
            self.buf += data


def describe(apdu):
    objects = []
    for io in apdu.io:
        entry = {"ioa": io.information_object_address}
        if hasattr(io, "scaled_value"):
            entry["value"] = io.scaled_value
        if hasattr(io, "spi_value"):
            entry["value"] = io.spi_value
        if hasattr(io, "year"):
            entry["time"] = [io.year, io.month, io.day_of_month, io.hours, io.minutes, io.sec_milli]
        objects.append(entry)
    return {"type": apdu.type_id, "cot": apdu.cot, "ca": apdu.common_asdu_address,
            "objects": objects}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=2404)
    ap.add_argument("--ca", type=int, required=True)
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=30)
    args = ap.parse_args()

    link = Link(args.host, args.port)
    deadline = time.time() + args.timeout
    link.send(IEC104_U_Message(startdt_act=1))
    for apdu in link.frames(deadline):
        if isinstance(apdu, IEC104_U_Message) and apdu.startdt_con:
            break
    link.send(IEC104_I_Message_SingleIOA(
        tx_seq_num=0, rx_seq_num=link.rx, type_id=100, cot=6, common_asdu_address=args.ca,
        io=[IEC104_IO_C_IC_NA_1_IOA(information_object_address=0, qoi=20)]))
    for apdu in link.frames(deadline):
        if getattr(apdu, "type_id", None) == 100 and apdu.cot == 10:
            break
    print("READY", flush=True)
    seen = 0
    for apdu in link.frames(deadline):
        if getattr(apdu, "cot", None) == 3:
            print(json.dumps(describe(apdu)), flush=True)
            seen += 1
            if seen >= args.count:
                return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
