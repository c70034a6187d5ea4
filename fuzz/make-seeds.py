#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ from frames of the device protocol.

Frame checks come from Python's binascii.crc_hqx with the initial value 0xFFFF, which is the
line's CRC-16 (polynomial 0x1021, no reflection) computed independently of the library.
Run from anywhere; it rewrites the seed files it names and leaves other files alone.
"""

import binascii
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


def frame(text):
    body = h(text)
    crc = binascii.crc_hqx(body, 0xFFFF)
    return body + bytes([crc >> 8, crc & 0xFF])


def route(path, pdu):
    """Request or reply of a module on a path: address, then 2B 0C per gate, then the PDU."""
    first, *rest = path
    out = bytes([first])
    for a in rest:
        out += bytes([0x2B, 0x0C, a])
    return out + h(pdu)


def routed_frame(path, pdu):
    body = route(path, pdu)
    crc = binascii.crc_hqx(body, 0xFFFF)
    return body + bytes([crc >> 8, crc & 0xFF])


def piece(data):
    assert len(data) < 256
    return bytes([len(data)]) + data


def answer(*pieces, late=False, reopen_fails=False, write_fails=False, check=False):
    """One reply of the scripted line (see fuzz/scripteddriver.h). With check, the line appends
    the frame check itself, so mutations of the reply keep a valid check."""
    control = len(pieces) | (0x10 if check else 0) | (0x20 if late else 0)
    control |= 0x40 if reopen_fails else 0
    control |= 0x80 if write_fails else 0
    return bytes([control]) + b"".join(piece(p) for p in pieces)


def silence():
    return bytes([0])


def write(harness, name, data):
    directory = os.path.join(ROOT, harness)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


REGS_10 = "0001 0002 0003 0004 0005 0006 0007 0008 0009 000A"


def frame_size_seeds():
    def seed(name, request, reply):
        write("replyframesize_fuzzer", name, bytes([len(request)]) + request + reply)

    seed("read-holding-10", frame("01 03 0000 000A"), frame("01 03 14" + REGS_10))
    seed("read-coils-13", frame("01 01 0013 000D"), frame("01 01 02 CD 01"))
    seed("read-inputs-via-2-gates", routed_frame([1, 5, 7], "04 0010 0002"),
         routed_frame([1, 5, 7], "04 04 AABBCCDD"))
    seed("exception-via-gate", routed_frame([1, 5], "03 0010 0002"),
         routed_frame([1, 5], "83 02"))
    seed("gate-unreachable", routed_frame([1, 5, 7], "03 0010 0002"), frame("01 2B 0C 05 AB 0B"))
    seed("write-single-coil", frame("01 05 0003 FF00"), frame("01 05 0003 FF00"))
    seed("diagnostics-restart", frame("01 08 0001 FF00"), frame("01 08 0001 FF00"))
    seed("diagnostics-sub-4", frame("01 08 0004 0000"), b"")
    seed("event-counter", frame("01 0B"), frame("01 0B FFFF 0003"))
    seed("write-multiple-registers", frame("01 10 0001 0002 04 000A 0102"),
         frame("01 10 0001 0002"))
    seed("read-file-record", frame("01 14 07 06 0004 0001 0002"),
         frame("01 14 06 05 06 0DFE 0020"))
    seed("write-file-record", frame("01 15 0B 06 0004 0007 0002 06AF 04BE"),
         frame("01 15 0B 06 0004 0007 0002 06AF 04BE"))
    seed("fifo-queue", frame("01 18 04DE"), frame("01 18 0006 0002 01B8 1284"))
    seed("read-object", frame("01 2B 0E 01 00"),
         frame("01 2B 0E 01 01 00 00 02 00 03 414243 01 02 3031"))
    seed("encapsulated", frame("01 2B 0D 68656C6C6F"), frame("01 2B 0D 776F726C64"))
    seed("bootloader-info", frame("01 41"), frame("01 41 04 01020304"))
    seed("erase-flash-page", frame("01 42 00000002 A5F1"), frame("01 42 00000002 0000"))
    seed("page-crc", frame("01 43"), frame("01 43 1D0F"))
    seed("write-flash-page", frame("01 44 00000002 1234"), frame("01 44 00000002 1234"))


def builder_seeds():
    def seed(name, gates, reply):
        write("messagebuilder_fuzzer", name, bytes([gates]) + h(reply))

    seed("read-holding-2", 0, "01 03 04 AABBCCDD")
    seed("read-holding-2-via-2-gates", 2, "01 2B0C05 2B0C07 03 04 AABBCCDD")
    seed("gate-unreachable", 2, "01 2B0C05 AB 0B")
    seed("exception", 0, "01 83 02")
    seed("byte-count-too-large", 0, "01 03 05 AABBCCDD")
    seed("read-file-record", 1, "01 2B0C05 14 06 05 06 0DFE 0020")
    seed("read-object", 0, "01 2B 0E 01 01 00 00 02 00 03 414243 01 02 3031")
    seed("event-counter", 0, "01 0B FFFF 0003")
    seed("address-constructor", 0x80, "07 04 02 0102")


def client_seeds():
    def seed(name, flags, request, capacity, *answers):
        request = h(request)
        data = bytes([flags, len(request)]) + request + bytes([capacity]) + b"".join(answers)
        write("modbusclient_fuzzer", name, data)

    reply = frame("01 03 14" + REGS_10)
    seed("read-holding-10", 0, "01 03 0000 000A", 25, answer(reply))
    seed("read-holding-10-in-pieces", 0, "01 03 0000 000A", 25,
         answer(reply[:3], reply[3:17], reply[17:]))
    seed("third-attempt", 0, "01 03 0000 000A", 25, silence(),
         answer(reply[:-1] + bytes([reply[-1] ^ 1])), answer(reply))
    seed("other-address", 0, "01 03 0000 000A", 25, answer(frame("02 03 14" + REGS_10)))
    seed("exception", 0, "01 03 0000 000A", 25, answer(frame("01 83 02")))
    seed("three-bytes", 0, "01 03 0000 000A", 25, answer(h("01 83 02")))
    seed("capacity-short", 0, "01 03 0000 000A", 20, answer(reply))
    seed("shared-buffer", 1, "01 03 0000 000A", 25, answer(reply))
    seed("late-reply", 0, "01 03 0000 000A", 25, answer(reply[:5], reply[5:], reply),
         answer(late=True))
    seed("write-fails-reopens", 0, "01 06 0001 0003", 8, answer(write_fails=True),
         answer(frame("01 06 0001 0003")))
    seed("write-fails-for-good", 0, "01 06 0001 0003", 8,
         answer(write_fails=True, reopen_fails=True))
    seed("diagnostics-sub-4", 0, "01 08 0004 0000", 64, answer(frame("01 08 0004 0000")))
    seed("closed", 0x04, "01 03 0000 000A", 25)
    seed("no-transport", 0x08, "01 03 0000 000A", 25)
    # Builder form: the first request byte is the gate count, then the PDU.
    seed("builder-read-via-2-gates", 0x02, "02 03 0010 0002", 0,
         answer(routed_frame([1, 7, 7], "03 04 AABBCCDD")))
    seed("builder-gate-unreachable", 0x02, "02 03 0010 0002", 0,
         answer(frame("01 2B 0C 07 AB 0B")))
    seed("builder-read-object", 0x02, "00 2B 0E 01 00", 0,
         answer(frame("01 2B 0E 01 01 00 00 02 00 03 414243 01 02 3031")))
    seed("line-appends-check", 0, "01 04 0000 0002", 9, answer(h("01 04 04 00010002"), check=True))


OPERATIONS = ["readBit", "readRoBit", "writeBit", "readWord", "readRoWord", "writeWord",
              "readFile", "writeFile", "readObject", "readTrunk", "readEventCount", "wait",
              "transmit", "getBit", "setBit", "restart"]


def module_seeds():
    """devicemodule_fuzzer: operation, gates, three 16-bit parameters, then the line's answers.
    Paths are 1, 1/3, 1/3/4, ... so the module's address is that of its last gate plus one."""

    def seed(name, operation, gates, first, second, third, *answers):
        data = bytes([OPERATIONS.index(operation), gates])
        data += b"".join(v.to_bytes(2, "big") for v in (first, second, third))
        write("devicemodule_fuzzer", name, data + b"".join(answers))

    # Replies leave their frame check to the line (the seeds with a literal check are in
    # modbusclient_fuzzer), so that mutations reach the reply reading behind the check.
    def reply(gates, pdu):
        return answer(route([1] + [3 + i for i in range(gates)], pdu), check=True)

    def regs(n, base=0):
        return "".join("%04X" % (base + i) for i in range(n))

    seed("readWord-2", "readWord", 0, 0x10, 2, 0, reply(0, "03 04 AABBCCDD"))
    seed("readWord-2-via-2-gates", "readWord", 2, 0x10, 2, 0, reply(2, "03 04 AABBCCDD"))
    seed("readWord-120", "readWord", 0, 0, 120, 0, reply(0, "03 64" + regs(50)),
         reply(0, "03 64" + regs(50, 50)), reply(0, "03 28" + regs(20, 100)))
    seed("readWord-wrong-count-then-right", "readWord", 0, 0, 2, 0,
         reply(0, "03 02 0001"), reply(0, "03 04 00010002"))
    seed("readRoWord-2", "readRoWord", 1, 0, 2, 0, reply(1, "04 04 01020304"))
    seed("readBit-1000", "readBit", 0, 0, 1000, 0, reply(0, "01 64" + "A5" * 100),
         reply(0, "01 19" + "5A" * 25))
    seed("readRoBit-exception-on-second", "readRoBit", 0, 0, 1000, 0,
         reply(0, "02 64" + "FF" * 100), reply(0, "82 02"))
    seed("writeBit-13", "writeBit", 0, 0x13, 13, 0, reply(0, "0F 0013 000D"))
    # Replies that do not answer their request, each followed by one that does: a sibling
    # behind the gates, another function, a bare or a wrong acknowledgement.
    seed("readWord-sibling-then-right", "readWord", 2, 0x10, 2, 0,
         answer(route([1, 3, 5], "03 04 AABBCCDD"), check=True), reply(2, "03 04 AABBCCDD"))
    seed("readWord-other-function-then-right", "readWord", 1, 0x10, 2, 0,
         reply(1, "02 04 AABBCCDD"), reply(1, "03 04 AABBCCDD"))
    seed("writeWord-bare-ack-then-right", "writeWord", 0, 1, 2, 0, reply(0, "10"),
         reply(0, "10 0001 0002"))
    seed("writeWord-other-start-then-right", "writeWord", 0, 1, 2, 0, reply(0, "10 0002 0002"),
         reply(0, "10 0001 0002"))
    seed("writeFile-short-ack-then-right", "writeFile", 0, 4, 7, 2, reply(0, "15 00"),
         reply(0, "15 0B 06 0004 0007 0002 01080F16"))
    seed("writeWord-2", "writeWord", 0, 1, 2, 0, reply(0, "10 0001 0002"))
    seed("readFile-2", "readFile", 0, 4, 1, 2, reply(0, "14 06 05 06 0DFE 0020"))
    seed("readFile-fewer-records", "readFile", 1, 4, 0, 3, reply(1, "14 04 03 06 0DFE"))
    seed("writeFile-2", "writeFile", 0, 4, 7, 2, reply(0, "15 0B 06 0004 0007 0002 01080F16"))
    seed("readObject-1", "readObject", 0, 1, 0, 0,
         reply(0, "2B 0E 01 01 00 00 03 00 03 414243 01 02 3031 02 01 39"))
    seed("readObject-more-follows", "readObject", 0, 2, 0, 0,
         reply(0, "2B 0E 01 01 FF 02 01 00 03 414243"), reply(0, "2B 0E 01 01 00 00 01 02 01 39"))
    block = h("000A 0102030405060708")
    crc = binascii.crc_hqx(block, 0xFFFF)
    block += bytes([crc >> 8, crc & 0xFF])
    seed("readTrunk-10", "readTrunk", 0, 9, 0, 0, reply(0, "14 04 03 06 000A"),
         reply(0, "14 0C 0B 06" + block[2:].hex()))
    seed("readTrunk-too-long", "readTrunk", 0, 9, 0, 0, reply(0, "14 04 03 06 1FFF"))
    seed("readEventCount", "readEventCount", 0, 0, 0, 0, reply(0, "0B 0000 0003"))
    seed("wait-busy-twice", "wait", 0, 0, 0, 0, reply(0, "0B FFFF 0001"),
         reply(0, "0B FFFF 0002"), reply(0, "0B 0000 0003"))
    seed("wait-device-error", "wait", 0, 0, 0, 0, reply(0, "0B 0005 0001"))
    seed("transmit", "transmit", 0, 0, 5, 0, reply(0, "2B 0D 776F726C64"))
    seed("transmit-gate-unreachable", "transmit", 2, 0, 5, 0, answer(h("01 2B 0C 03 AB 0B"), check=True))
    seed("getBit", "getBit", 0, 3, 0, 0, reply(0, "01 01 01"))
    seed("getBit-silent", "getBit", 0, 3, 0, 0)
    seed("setBit", "setBit", 0, 3, 1, 0, reply(0, "0F 0003 0001"))
    seed("restart", "restart", 0, 0, 2, 0, reply(0, "08 0001 FF00"))
    seed("enterBootloaderMode", "restart", 0, 0, 1, 0, reply(0, "08 0001 FFFF"))


def curve_seeds():
    """Curve blobs as QDataStream writes them: big-endian, doubles as IEEE 754."""

    def blob(kind, *segments, count=None):
        out = struct.pack(">iI", kind, len(segments) if count is None else count)
        for start, step, values, *claimed in segments:
            out += struct.pack(">ddI", start, step, claimed[0] if claimed else len(values))
            out += b"".join(struct.pack(">d", v) for v in values)
        return out

    def seed(name, data):
        write("clotcurve_fuzzer", name, data)

    seed("empty", b"")
    seed("no-segments", blob(0))
    seed("two-values", blob(0, (0.0, 0.1, [1.0, 2.0])))
    signal = [1000.0] * 100
    signal[50] = 10.0
    signal[60] = 0.0
    seed("raw-signal-100", blob(0, (0.0, 0.1, signal)))
    seed("two-segments", blob(0, (0.0, 0.5, [3.0, 2.0, 1.0]), (10.0, 1.0, [4.0])))
    seed("optical-density", blob(1, (5.0, 0.5, [0.0, 0.1, 0.2, 0.4])))
    seed("claims-4294967295-values", blob(0, (0.0, 0.1, [1.0], 0xFFFFFFFF)))
    seed("claims-4294967295-segments", blob(0, (0.0, 0.1, [1.0]), count=0xFFFFFFFF))
    seed("step-zero", blob(0, (0.0, 0.0, [5.0, 4.0, 3.0])))
    seed("step-nan", blob(0, (0.0, float("nan"), [5.0, 4.0, 3.0])))
    seed("step-tiny", blob(0, (1e300, 1e-300, [5.0, 4.0, 3.0])))
    seed("negative-signal", blob(0, (0.0, 1.0, [2.0, 1.0, 1.0, 1.0, 0.5, -1.0, 0.0])))
    seed("truncated", blob(0, (0.0, 0.1, [1.0, 2.0]))[:-5])


def dilution_seeds():
    texts = {
        "one-to-twenty": " 1 : 20 ",
        "leading-zeros": "007 : 10",
        "zero-denominator": "1/0",
        "three-parts": "1/2/3",
        "decimal": "1.5/2",
        "negative": "-1.5/3",
        "in-a-sentence": "ratio 3/4 of",
        "too-long-for-int": "99999999999/2",
        "full-width-digits": "\uff11/\uff12",
        "empty": "",
    }
    for name, text in texts.items():
        write("dilution_fuzzer", name, text.encode("utf-8"))


ALPHABET = "MXYZ!#%&*<>?@^~|()[]$\\↓↑不凝"  # as in resulttext_fuzzer.cpp


def result_text_seeds():
    """Mode byte, eight markers (manual, dilution, replication, lower and upper report limit,
    lower and upper mark limit, not clotted), then the text."""
    defaults = ["M", "!", "", "<", ">", "↓", "↑", "不凝"]

    def raw(markers, text):
        out = bytes([0])
        for m in markers:
            b = m.encode("utf-8")
            out += bytes([len(b)]) + b
        return out + text.encode("utf-8")

    def alphabet(markers, text):
        out = bytes([1])
        for m in markers:
            out += bytes([len(m)]) + bytes(ALPHABET.index(c) for c in m)
        return out + text.encode("utf-8")

    texts = {"number": "12.5", "blanks": "  7  ", "point-five": ".5", "exponent": "1e3",
             "less-than": "< 5", "greater-and-upper-mark": "> 300 ↑", "three-markers": "M!12↓",
             "both-limits": "<>5", "not-clotted": "不凝", "diluted-not-clotted": "!不凝",
             "no-snapping": "999.9", "letters": "abc", "marker-after": "5 M",
             "blank-between-markers": "M M5", "two-signs": "+-5", "display-form": "M< 5 ↓"}
    for name, text in texts.items():
        write("resulttext_fuzzer", name, raw(defaults, text))
    write("resulttext_fuzzer", "replication-marker",
          raw(["M", "!", "R", "<", ">", "↓", "↑", "不凝"], "MR<12"))
    write("resulttext_fuzzer", "regex-characters",
          raw(["(", "*", "|", "[", "\\", "$", "^", "."], "(*|[12$"))
    write("resulttext_fuzzer", "alphabet-defaults", alphabet(defaults, "M!<12.5↓"))
    write("resulttext_fuzzer", "alphabet-long-markers",
          alphabet(["MX", "!#", "%&*", "<<", "<>", "↓↓", "↑", "不凝"], "MX!#%&*<<3.25e2↓↓"))


if __name__ == "__main__":
    result_text_seeds()
    dilution_seeds()
    curve_seeds()
    frame_size_seeds()
    builder_seeds()
    client_seeds()
    module_seeds()
