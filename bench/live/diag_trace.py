"""A diagnostic trace in the logger's record format, for the soak's `--trace
diagnostic`: a tester working on four ECUs over ISO-TP (normal addressing,
11-bit and 29-bit identifiers), as a workshop session and a flashing run go.

One pass of the trace:
- a functional OBD request on 0x7DF and the answers of two ECUs;
- for each ECU: an extended session, tester presents, identification reads
  (VIN, serial number, software version: multi-frame answers), the fault
  memory (a multi-frame answer of up to 40 entries), security access (seed and
  key) and a routine answered after three response-pending replies;
- a flashing run on one ECU (the ECUs take turns, pass by pass): programming
  session, security access, erase with response-pending replies, the download
  request, `blocks` Transfer Data blocks of 4,095 bytes each (585 frames), the
  transfer exit, a check routine and a reset.

Every multi-frame message gets the receiver's flow control after its First
Frame; frames are padded to 8 bytes as most ECUs do. Times rise by 0.3-1.2 ms
a frame (consecutive frames 0.5 ms apart). With the default 6 blocks a pass is
3,745 frames and 135 messages (28 frames a message); with 0 blocks, only the
reads, 187 frames and 103 messages (under 2 frames a message).
"""

import random
import struct

ECUS = [(0x7E0, 0x7E8), (0x7E1, 0x7E9), (0x7E2, 0x7EA), (0x18DA10F1, 0x18DAF110)]


class Trace:
    def __init__(self, seed):
        self.rnd = random.Random(seed)
        self.t = 1_000_000
        self.records = []

    def frame(self, can_id, data, gap_us=None):
        self.t += gap_us if gap_us is not None else self.rnd.randint(300, 1200)
        data = bytes(data) + b"\xaa" * (8 - len(data))
        flags = 0x01 if can_id > 0x7FF else 0x00
        self.records.append(struct.pack(">QIBB", self.t, can_id, flags, len(data)) + data)

    def message(self, tx, rx, payload):
        """One ISO-TP message from `tx`, with `rx`'s flow control after a First Frame."""
        payload = bytes(payload)
        n = len(payload)
        if n <= 7:
            self.frame(tx, bytes([n]) + payload)
            return
        self.frame(tx, bytes([0x10 | (n >> 8), n & 0xFF]) + payload[:6])
        self.frame(rx, [0x30, 0x00, 0x00])
        seq = 1
        for at in range(6, n, 7):
            self.frame(tx, bytes([0x20 | (seq & 0x0F)]) + payload[at:at + 7], gap_us=500)
            seq += 1

    def exchange(self, tester, ecu, request, *answers):
        self.message(tester, ecu, request)
        for answer in answers:
            self.message(ecu, tester, answer)

    def bytes(self, n):
        return bytes(self.rnd.randrange(256) for _ in range(n))


def diagnostic_trace(passes=4, blocks=6, seed=7):
    """The record file's bytes: `passes` passes of the session (see above)."""
    tr = Trace(seed)
    pending = bytes([0x7F, 0x31, 0x78])
    for p in range(passes):
        tr.exchange(0x7DF, 0x7E8, [0x01, 0x00])
        tr.message(0x7E8, 0x7E0, bytes([0x41, 0x00]) + tr.bytes(4))
        tr.message(0x7E9, 0x7E1, bytes([0x41, 0x00]) + tr.bytes(4))
        for tester, ecu in ECUS:
            tr.exchange(tester, ecu, [0x10, 0x03], [0x50, 0x03, 0x00, 0x32, 0x01, 0xF4])
            tr.exchange(tester, ecu, [0x3E, 0x00], [0x7E, 0x00])
            tr.exchange(tester, ecu, [0x22, 0xF1, 0x90], bytes([0x62, 0xF1, 0x90]) + b"WVWZZZ1KZAW%06d" % (p * 10 + 1))
            tr.exchange(tester, ecu, [0x22, 0xF1, 0x8C], bytes([0x62, 0xF1, 0x8C]) + tr.bytes(12))
            tr.exchange(tester, ecu, [0x22, 0xF1, 0x95], bytes([0x62, 0xF1, 0x95]) + b"SW 0815.4711")
            tr.exchange(tester, ecu, [0x19, 0x02, 0xFF], bytes([0x59, 0x02, 0xFF]) + tr.bytes(4 * tr.rnd.randint(0, 40)))
            tr.exchange(tester, ecu, [0x3E, 0x00], [0x7E, 0x00])
            tr.exchange(tester, ecu, [0x27, 0x01], bytes([0x67, 0x01]) + tr.bytes(4))
            tr.exchange(tester, ecu, bytes([0x27, 0x02]) + tr.bytes(4), [0x67, 0x02])
            tr.exchange(tester, ecu, [0x31, 0x01, 0x02, 0x03], pending, pending, pending, [0x71, 0x01, 0x02, 0x03, 0x00])
            tr.exchange(tester, ecu, [0x14, 0xFF, 0xFF, 0xFF], [0x54])
        if blocks <= 0:
            continue
        tester, ecu = ECUS[p % len(ECUS)]
        tr.exchange(tester, ecu, [0x10, 0x02], [0x50, 0x02, 0x00, 0x32, 0x01, 0xF4])
        tr.exchange(tester, ecu, [0x27, 0x11], bytes([0x67, 0x11]) + tr.bytes(16))
        tr.exchange(tester, ecu, bytes([0x27, 0x12]) + tr.bytes(16), [0x67, 0x12])
        tr.exchange(tester, ecu, [0x31, 0x01, 0xFF, 0x00, 0x44, 0, 0, 0, 0, 0, 0x08, 0, 0],
                    pending, pending, pending, [0x71, 0x01, 0xFF, 0x00, 0x00])
        tr.exchange(tester, ecu, [0x34, 0x00, 0x44, 0, 0, 0, 0, 0, 0x08, 0, 0], [0x74, 0x20, 0x0F, 0xFF])
        for b in range(blocks):
            seq = (b + 1) & 0xFF
            tr.exchange(tester, ecu, bytes([0x36, seq]) + tr.bytes(4093), [0x76, seq])
        tr.exchange(tester, ecu, [0x37], [0x77])
        tr.exchange(tester, ecu, [0x31, 0x01, 0xFF, 0x01], pending, [0x71, 0x01, 0xFF, 0x01, 0x00])
        tr.exchange(tester, ecu, [0x11, 0x01], [0x51, 0x01])
    return b"".join(tr.records), len(tr.records)


if __name__ == "__main__":
    import argparse
    import sys

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--passes", type=int, default=4)
    ap.add_argument("--blocks", type=int, default=6)
    ap.add_argument("out")
    a = ap.parse_args()
    data, count = diagnostic_trace(a.passes, a.blocks)
    with open(a.out, "wb") as f:
        f.write(data)
    print(f"{count:,} frames", file=sys.stderr)
