#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/seed-*).

The record layouts are the ones kivapi.h checks at compile time; keep the sizes and
offsets below in step with its static asserts. libFuzzer grows the corpus from these.
Run from anywhere: python3 fuzz/seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Request sizes and text offsets (kivapi.h).
SIGNATURE = 564   # device_signature_request
DETAIL = 352      # device_detail_request (345-byte record, padding, producer id at 348)
CONNECTION = 108  # connected_device_info_request
FIELD = 288       # table_field_request
DISPLAY = 251     # display_request, then a 300-byte value and a length byte
REMOVE = 24       # device_remove_request, also the MAC buffer of a read by MAC

# Operation byte: call in bits 0-2, MAC choice in bits 3-4, call's options in bits 5-7.
SIG, DET, CONN, FLD, DISP, REM, READ_MAC, READ_SLOT = range(8)
MAC1, MAC2 = 1 << 3, 2 << 3
VALID_IP, STATE, DOWN = 0x20, 0x40, 0x80


def block(size, fields=()):
    data = bytearray(size)
    for offset, value in fields:
        data[offset:offset + len(value)] = value
    return bytes(data)


def step(op, payload):
    return bytes([op]) + payload


def signature(mac=MAC1, state="UP", hostname=b"annas-phone"):
    flags = VALID_IP | STATE | (DOWN if state == "DOWN" else 0)
    return step(SIG | mac | flags, block(SIGNATURE, [(257, hostname), (387, b"wlan0"), (420, b"phone")]))


def detail(mac=MAC1):
    return step(DET | mac, block(DETAIL, [(65, b"Apple, Inc."), (195, b"iPhone 14"), (228, b"iOS 17"),
                                          (261, b"Apple"), (312, b"MOBILE"), (348, struct.pack("<i", 40))]))


def connection(mac=MAC1):
    return step(CONN | mac, block(CONNECTION, [(0, b"HomeNet"), (50, b"02:1A:11:F0:00:01"), (68, b"866"),
                                               (77, b"120"), (86, b"24"), (95, b"-48")]))


def field(code, value, mac=MAC1):
    return step(FLD | mac, block(FIELD, [(20, struct.pack("<I", code)), (24, value),
                                         (280, struct.pack("<i", len(value)))]))


def display(which, value, mac=MAC1):
    return step(DISP | mac | (which << 5), block(DISPLAY) + block(300, [(0, value)]) + bytes([len(value)]))


def removal(mac=MAC1):
    return step(REM | mac, block(REMOVE))


def read_by_mac(mac=MAC1):
    return step(READ_MAC | mac, block(REMOVE))


def read_by_slot(slot=0, selector=1):
    return step(READ_SLOT, bytes([slot, selector]))


RECORDS = {
    "new-device": signature(),
    "signature-detail-connection": signature() + detail() + connection() + read_by_mac(),
    "two-devices-one-leaves": signature() + signature(MAC2, "DOWN") + removal(MAC2) + read_by_slot(1, 2),
    "field-then-offline-removal": signature() + field(6, b"DOWN") + field(9, b"Garage") + removal(),
    "display-values": signature() + display(0, b"Anna's phone") + display(1, b"MOBILE")
                      + display(2, b"iPhone") + display(3, b"Apple") + read_by_slot(0, 0),
    "unknown-device": detail() + connection() + field(1, b"x") + read_by_mac(),
}

TEXTS = {
    "mac": b"AA:BB:CC:DD:EE:FF",
    "mac-lower": b"0a:1b:2c:3d:4e:5f",
    "mac-free": b"00:00:00:00:00:00",
    "ip": b"192.168.1.10",
    "ip-dots": b"1..2.3.4.",
    "json": b'say "hi"\\n\ttab\x96\x01end/',
    "escaped": b'a\\"b\\\\c\\u00e9\\t',
    "decimal": b"  -3000000000",
}


def write(target, seeds):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, "seed-" + name), "wb") as f:
            f.write(data)


write("fuzz_records", RECORDS)
write("fuzz_text", TEXTS)
