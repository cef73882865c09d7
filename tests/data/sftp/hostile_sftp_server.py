#!/usr/bin/env python3
"""A scripted SFTP version 3 server on stdin/stdout, run by the test sshd in
place of the real one. It answers folder listings with names a server must
not be able to pass on, as a broken or hostile server might:

  /evil     ".", "..", "a/b", a name with a NUL, "../up", and two plain
            entries, "ok.txt" (5 bytes) and "sub" (a folder)
  /long     one entry whose name is 5000 bytes long
  /cut      one batch of entries, then a failure instead of the end
anything else does not exist.
"""
import struct
import sys

inp = sys.stdin.buffer
out = sys.stdout.buffer

FX_OK, FX_EOF, FX_NO_SUCH_FILE, FX_FAILURE, FX_OP_UNSUPPORTED = 0, 1, 2, 4, 8
ATTR_SIZE, ATTR_PERMISSIONS, ATTR_ACMODTIME = 0x1, 0x4, 0x8


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def send(ptype, payload):
    out.write(struct.pack(">IB", len(payload) + 1, ptype) + payload)
    out.flush()


def string(b):
    return struct.pack(">I", len(b)) + b


def status(rid, code, msg=b""):
    send(101, struct.pack(">II", rid, code) + string(msg) + string(b""))


def attrs(size, mode):
    return struct.pack(">IQIII", ATTR_SIZE | ATTR_PERMISSIONS | ATTR_ACMODTIME, size, mode,
                       1600000000, 1600000000)


FILE = 0o100644
DIR = 0o040755

LISTINGS = {
    b"/evil": [[b".", b"..", b"a/b", b"nul\x00name", b"../up", b"ok.txt", b"sub"]],
    b"/long": [[b"x" * 5000]],
    b"/cut": [[b"first.txt", b"second.txt"], None],
}

handles = {}


def name_entry(name):
    mode = DIR if name in (b".", b"..", b"sub") else FILE
    size = 5 if name == b"ok.txt" else 0
    return string(name) + string(name) + attrs(size, mode)


def main():
    while True:
        length, ptype = struct.unpack(">IB", read_exact(5))
        body = read_exact(length - 1)
        if ptype == 1:  # INIT
            send(2, struct.pack(">I", 3))
            continue
        rid = struct.unpack(">I", body[:4])[0]
        rest = body[4:]
        if ptype in (16, 11, 17, 7, 12, 4):
            n = struct.unpack(">I", rest[:4])[0]
            arg = rest[4:4 + n]
        if ptype == 16:  # REALPATH
            path = b"/" if arg in (b".", b"") else arg
            send(104, struct.pack(">II", rid, 1) + string(path) + string(path) + struct.pack(">I", 0))
        elif ptype == 11:  # OPENDIR
            if arg not in LISTINGS:
                status(rid, FX_NO_SUCH_FILE, b"no such folder")
                continue
            handle = b"h%d" % len(handles)
            handles[handle] = list(LISTINGS[arg])
            send(102, struct.pack(">I", rid) + string(handle))
        elif ptype == 12:  # READDIR
            batches = handles.get(arg)
            if batches is None:
                status(rid, FX_FAILURE, b"bad handle")
            elif not batches:
                status(rid, FX_EOF)
            else:
                batch = batches.pop(0)
                if batch is None:
                    status(rid, FX_FAILURE, b"listing broken off")
                else:
                    send(104, struct.pack(">II", rid, len(batch)) + b"".join(name_entry(x) for x in batch))
        elif ptype == 4:  # CLOSE
            handles.pop(arg, None)
            status(rid, FX_OK)
        elif ptype in (17, 7):  # STAT, LSTAT
            status(rid, FX_NO_SUCH_FILE, b"no such file")
        else:
            status(rid, FX_OP_UNSUPPORTED, b"unsupported")


main()
