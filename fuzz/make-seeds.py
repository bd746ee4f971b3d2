#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, made from sample BBSes.

    fuzz/make-seeds.py HMB KIVRAN OUT

lays out BBSes with `hmb init` and `hmb generate` (small ones), answers on
them with kivran (/L, /R and /M, so that replies with MSGID lines, a serial
file, a reply memory and a run log are there too), and writes one folder of
seeds per target under OUT, each seed in the form the target reads
(fuzz/fuzz_support.h: parts, each a little-endian uint16 length and its
bytes). Nothing of it is kept in the source tree.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

BBS_FILES = ["msgidx.bbs", "msginfo.bbs", "msghdr.bbs", "msgtxt.bbs",
             "msgtoidx.bbs", "lastread.bbs", "users.bbs", "Quickcfg.Dat",
             "MSGCFG.DAT", "netmail.bbs", "echomail.bbs"]
MAX_PART = 0xFFFF
# A list of further watched names for /W (KIVRAN.NAM).
NAMES = (b"; names kivran answers besides the sysop\r\n"
         b"Jane Caller\r\n  Sam Sysop  \r\n\r\nThe Co Sysop\r\n")


def part(data):
    data = data[:MAX_PART]
    return struct.pack("<H", len(data)) + data


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def bbs_parts(bbs):
    return b"".join(part(read(os.path.join(bbs, n))) for n in BBS_FILES)


def write_seed(out, target, name, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def run(argv, cwd=None):
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def messages(bbs):
    """(header bytes, text bytes) of every message of the base."""
    hdrs = read(os.path.join(bbs, "msghdr.bbs"))
    txt = read(os.path.join(bbs, "msgtxt.bbs"))
    out = []
    for at in range(0, len(hdrs) - 186, 187):
        hdr = hdrs[at:at + 187]
        start, count = struct.unpack_from("<Hh", hdr, 8)
        text = b""
        for block in range(start, start + max(count, 0)):
            b = txt[block * 256:(block + 1) * 256]
            if b:
                text += b[1:1 + b[0]]
        out.append((hdr, text))
    return out


def main():
    hmb, kivran, out = sys.argv[1:4]
    hmb, kivran = os.path.abspath(hmb), os.path.abspath(kivran)
    shutil.rmtree(out, ignore_errors=True)
    work = tempfile.mkdtemp(prefix="kivran-seeds-")
    try:
        bases = []
        sample = os.path.join(work, "sample")
        run([hmb, "init", sample + "/bbs", "--templates", sample + "/run"])
        bases.append(("init", sample + "/bbs", sample + "/run", [1, 2, 3]))
        answered = os.path.join(work, "answered")
        run([hmb, "init", answered + "/bbs", "--templates", answered + "/run"])
        for board, opts in ((1, ["/M"]), (2, ["/L", "/R", "7"]),
                            (3, ["/L", "/M"])):
            run([kivran, "/D", answered + "/bbs", "/B", str(board)] + opts,
                cwd=answered + "/run")
        bases.append(("answered", answered + "/bbs", answered + "/run",
                      [1, 2, 3]))
        gen = os.path.join(work, "generated")
        os.makedirs(gen + "/bbs")
        os.makedirs(gen + "/run")
        run([hmb, "generate", gen + "/bbs", "--templates", gen + "/run",
             "--messages", "60", "--boards", "5", "--board", "2",
             "--on-board", "20", "--answered", "5"])
        bases.append(("generated", gen + "/bbs", gen + "/run", [2]))

        for name, bbs, rundir, boards in bases:
            files = bbs_parts(bbs)
            for board in boards:
                write_seed(out, "base_scan", f"{name}-{board}",
                           bytes([board - 1]) + files)
                tpl = read(os.path.join(rundir, f"KIVRAN{board}.Txt"))
                for flags in (0, 3, 8):
                    write_seed(out, "hmb_check", f"{name}-{board}-{flags}",
                               bytes([board - 1, flags]) + files + part(tpl) +
                               part(read(os.path.join(rundir, "KIVRAN.RPL"))) +
                               part(read(os.path.join(bbs, "KIVRAN.SEQ"))) +
                               part(NAMES))
            for nth in (1, 2, 4, 6, 8, 9):
                for mode in (0, 1):
                    write_seed(out, "journal", f"{name}-{nth}-{mode}",
                               bytes([mode, boards[0] - 1, nth - 1]) + files +
                               part(b"A reply\nof two lines") +
                               part(b"\x00\x01" if nth % 2 else
                                    b"\x00\x01\x10\x20"))
            for f in ("Quickcfg.Dat", "msghdr.bbs", "users.bbs", "msginfo.bbs"):
                write_seed(out, "records", f"{name}-{f}",
                           read(os.path.join(bbs, f)))
            for f in os.listdir(rundir):
                body = read(os.path.join(rundir, f))
                write_seed(out, "text_file", f"{name}-{f}",
                           part(body) + part(b"A line") + part(b"") +
                           part(b"Another line"))
            memory = read(os.path.join(rundir, "KIVRAN.RPL"))
            if memory:
                write_seed(out, "reply_memory", name,
                           bytes([1, 7, 4, 11, 23]) + part(memory) +
                           part(b"Sam Sysop"))
            seq = read(os.path.join(bbs, "KIVRAN.SEQ"))
            if seq:
                write_seed(out, "serial_file", name, seq)
            cfg = read(os.path.join(bbs, "Quickcfg.Dat"))
            addr = b"".join(cfg[a:a + 2] for a in (1333, 1355, 1377, 1399))
            origin = cfg[1237:1237 + cfg[1236]]
            for i, (hdr, text) in enumerate(messages(bbs)):
                board = hdr[26]
                kind = {3: 0, 2: 1}.get(board, 2)  # the sample's boards
                tpl = read(os.path.join(rundir, f"KIVRAN{board}.Txt"))
                for flags in (0, 1, 3):
                    write_seed(out, "compose_reply", f"{name}-{i}-{flags}",
                               bytes([flags | kind << 2, board - 1]) +
                               part(hdr) + part(text) + part(tpl) +
                               part(addr + origin) + part(b"CoSysop"))
        for i, words in enumerate([
                b"/D /bbs /B 2", b"/B 3 /A Sam Sysop /C Co Sysop /L /M",
                b"/R 7 /B $1F", b"-h", b"--version /B 2", b"/? /B 300",
                b"/D\t/bbs\x01/B -5"]):
            write_seed(out, "command_line", str(i), words)
        write_seed(out, "serial_file", "mixed-case", b"0000AbCd\r\n")
        write_seed(out, "name_list", "sample", part(b"Sam Sysop") + part(NAMES))
        write_seed(out, "reply_memory", "sample",
                   bytes([4, 2, 4, 11, 23]) +
                   part(b"5\t1994-12-22\tKim\r\n5\t1994-01-02\tJoe\r\n"
                        b"2\t1994-12-20\tAnn\r\nbad line\r\n") + part(b"Kim"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
