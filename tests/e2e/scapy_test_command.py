#!/usr/bin/python3
"""Sends the test command C_TS_TA_1 to the station on 127.0.0.1:PORT for CA, once without and
once with the test bit, through scapy's IEC 104 layer, and checks each confirmation field by
field. Prints "test command ok" when all checks pass."""
import socket
import sys

from scapy.contrib.scada.iec104 import (IEC104_I_Message_SingleIOA, IEC104_S_Message,
                                        IEC104_U_Message, iec104_decode)
from scapy.contrib.scada.iec104.iec104_information_objects import IEC104_IO_C_TS_TA_1_IOA

TIME = dict(sec_milli=12345, minutes=7, hours=15, day_of_month=5, weekday=5, month=4, year=24)


def check(condition, message):
    if not condition:
        print("FAILED:", message)
        sys.exit(1)


def frames(sock):
    buffer = b""
    while True:
        while len(buffer) >= 2 and len(buffer) >= 2 + buffer[1]:
            length = 2 + buffer[1]
            frame, buffer = buffer[:length], buffer[length:]
            yield iec104_decode(frame)
        chunk = sock.recv(4096)
        check(chunk, "connection closed by the station")
        buffer += chunk


def main():
    port, ca = int(sys.argv[1]), int(sys.argv[2])
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    incoming = frames(sock)
    sock.sendall(bytes(IEC104_U_Message(startdt_act=1)))
    check(next(incoming).startdt_con == 1, "STARTDT con")
    received = 0
    for sent, (test, tsc) in enumerate(((0, 0x1234), (1, 0xfedc))):
        sock.sendall(bytes(IEC104_I_Message_SingleIOA(
            tx_seq_num=sent, rx_seq_num=received, type_id=107, test=test, cot=6,
            common_asdu_address=ca,
            io=[IEC104_IO_C_TS_TA_1_IOA(information_object_address=0, tsc=tsc, **TIME)])))
        answer = next(incoming)
        check(isinstance(answer, IEC104_I_Message_SingleIOA), "expected an I frame, got %r" % answer)
        received += 1
        sock.sendall(bytes(IEC104_S_Message(rx_seq_num=received)))
        check(answer.type_id == 107, "type %d" % answer.type_id)
        check(answer.cot == 7, "cause %d" % answer.cot)
        check(answer.ack == 0, "P/N %d" % answer.ack)
        check(answer.test == test, "T %d, sent %d" % (answer.test, test))
        check(answer.common_asdu_address == ca, "CA %d" % answer.common_asdu_address)
        check(len(answer.io) == 1, "%d objects" % len(answer.io))
        io = answer.io[0]
        check(io.information_object_address == 0, "IOA %d" % io.information_object_address)
        check(io.tsc == tsc, "TSC %#x, sent %#x" % (io.tsc, tsc))
        for name, value in TIME.items():
            check(getattr(io, name) == value, "time field %s = %r, sent %r"
                  % (name, getattr(io, name), value))
    print("test command ok")


if __name__ == "__main__":
    main()
