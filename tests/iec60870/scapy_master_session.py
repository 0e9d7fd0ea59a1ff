#!/usr/bin/python3
"""A controlling station built on scapy's IEC 104 layer runs one session
against the station on 127.0.0.1:PORT and checks every answer.
Exits 0 and prints "session ok" when all checks pass."""
import socket
import sys

from scapy.contrib.scada.iec104 import (IEC104_I_Message_SingleIOA, IEC104_S_Message,
                                        IEC104_U_Message, iec104_decode)
from scapy.contrib.scada.iec104.iec104_information_objects import (
    IEC104_IO_C_CS_NA_1_IOA, IEC104_IO_C_IC_NA_1_IOA, IEC104_IO_C_RD_NA_1_IOA,
    IEC104_IO_C_SE_NC_1_IOA)

COT_ACT, COT_ACTCON, COT_ACTTERM, COT_REQ, COT_GI = 6, 7, 10, 5, 20
TIME = dict(sec_milli=123, minutes=0, hours=15, day_of_month=5, weekday=5, month=4, year=24)


class Session:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""
        self.tx = 0          # our N(S)
        self.rx = 0          # I frames received
        self.expected_ns = 0

    def send(self, packet):
        self.sock.sendall(bytes(packet))

    def receive(self):
        while True:
            if len(self.buffer) >= 2 and len(self.buffer) >= 2 + self.buffer[1]:
                length = 2 + self.buffer[1]
                frame, self.buffer = self.buffer[:length], self.buffer[length:]
                return iec104_decode(frame)
            chunk = self.sock.recv(4096)
            check(chunk, "connection closed by the station")
            self.buffer += chunk

    def receive_i(self):
        frame = self.receive()
        check(isinstance(frame, IEC104_I_Message_SingleIOA), "expected an I frame, got %r" % frame)
        check(frame.tx_seq_num == self.expected_ns,
              "N(S) %d, expected %d" % (frame.tx_seq_num, self.expected_ns))
        check(frame.rx_seq_num == self.tx,
              "N(R) %d does not acknowledge our %d I frames" % (frame.rx_seq_num, self.tx))
        self.expected_ns += 1
        self.rx += 1
        return frame

    def send_i(self, cot, ca, io):
        self.send(IEC104_I_Message_SingleIOA(tx_seq_num=self.tx, rx_seq_num=self.rx,
                                             cot=cot, common_asdu_address=ca, io=[io]))
        self.tx += 1

    def acknowledge(self):
        self.send(IEC104_S_Message(rx_seq_num=self.rx))

    def u_frame(self, **act):
        self.send(IEC104_U_Message(**act))
        confirmation = self.receive()
        check(isinstance(confirmation, IEC104_U_Message), "expected a U frame")
        return confirmation


def check(condition, message):
    if not condition:
        print("FAILED:", message)
        sys.exit(1)


def expect_asdu(frame, type_id, cot, ca=1, negative=0):
    check(frame.type_id == type_id, "type %d, expected %d" % (frame.type_id, type_id))
    check(frame.cot == cot, "type %d: cause %d, expected %d" % (type_id, frame.cot, cot))
    check(frame.ack == negative, "type %d: P/N %d, expected %d" % (type_id, frame.ack, negative))
    check(frame.common_asdu_address == ca, "type %d: CA %d" % (type_id, frame.common_asdu_address))


def expect_time(io):
    for name, value in TIME.items():
        check(getattr(io, name) == value, "time field %s = %r, expected %r"
              % (name, getattr(io, name), value))
    check(io.su == 1 and io.iv_time == 0, "time flags su=%r iv=%r" % (io.su, io.iv_time))


def main():
    s = Session(int(sys.argv[1]))

    check(s.u_frame(startdt_act=1).startdt_con == 1, "STARTDT con")
    check(s.u_frame(testfr_act=1).testfr_con == 1, "TESTFR con")

    s.send_i(COT_ACT, 1, IEC104_IO_C_IC_NA_1_IOA(information_object_address=0, qoi=20))
    con = s.receive_i()
    expect_asdu(con, 100, COT_ACTCON)
    check(con.io[0].qoi == 20, "QOI mirrored")
    values = []
    for expected_count in (30, 10):
        data = s.receive_i()
        expect_asdu(data, 13, COT_GI)
        check(len(data.io) == expected_count, "%d objects, expected %d" % (len(data.io), expected_count))
        values += [(io.information_object_address, io.scaled_value, io.iv) for io in data.io]
    check(values == [(100 + i, 1.0, 0) for i in range(40)], "GI values %r" % values[:3])
    single = s.receive_i()
    expect_asdu(single, 1, COT_GI)
    check(single.io[0].information_object_address == 1 and single.io[0].spi_value == 1, "M_SP_NA_1")
    single_time = s.receive_i()
    expect_asdu(single_time, 30, COT_GI)
    io = single_time.io[0]
    check(io.information_object_address == 2 and io.spi_value == 0 and io.iv == 1, "M_SP_TB_1")
    expect_time(io)
    measured_time = s.receive_i()
    expect_asdu(measured_time, 36, COT_GI)
    io = measured_time.io[0]
    check(io.information_object_address == 3 and io.scaled_value == -1.5 and io.nt == 1
          and io.iv == 0, "M_ME_TF_1")
    expect_time(io)
    expect_asdu(s.receive_i(), 100, COT_ACTTERM)
    s.acknowledge()

    s.send_i(COT_ACT, 1, IEC104_IO_C_SE_NC_1_IOA(information_object_address=10, scaled_value=12.5))
    con = s.receive_i()
    expect_asdu(con, 50, COT_ACTCON)
    check(con.io[0].information_object_address == 10 and con.io[0].scaled_value == 12.5,
          "set-point mirrored")
    expect_asdu(s.receive_i(), 50, COT_ACTTERM)

    s.send_i(COT_REQ, 1, IEC104_IO_C_RD_NA_1_IOA(information_object_address=10))
    answer = s.receive_i()
    expect_asdu(answer, 13, COT_REQ)
    check(answer.io[0].information_object_address == 10 and answer.io[0].scaled_value == 2.0,
          "read answer")

    s.send_i(COT_ACT, 1, IEC104_IO_C_CS_NA_1_IOA(information_object_address=0, su=1, **TIME))
    con = s.receive_i()
    expect_asdu(con, 103, COT_ACTCON)
    expect_time(con.io[0])
    s.acknowledge()

    check(s.u_frame(stopdt_act=1).stopdt_con == 1, "STOPDT con")
    print("session ok: %d I frames received, %d sent" % (s.rx, s.tx))


if __name__ == "__main__":
    main()
