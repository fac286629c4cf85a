#!/usr/bin/python3
"""Records every time a file is written in place or renamed over, through inotify, so a test
can count the saves of a document that is rewritten by a temporary file and a rename: one line
per save, "<monotonic seconds>", appended to LOG. Prints "ready" once the watch is in place and
runs until it is stopped (SIGTERM) or the directory goes.

  settings_writes.py FILE LOG
"""
import ctypes
import os
import signal
import struct
import sys
import time

IN_CLOSE_WRITE = 0x00000008
IN_MOVED_TO = 0x00000080
IN_IGNORED = 0x00008000
HEADER = struct.Struct("iIII")


def main(argv):
    path, log_path = argv[1], argv[2]
    directory, name = os.path.split(os.path.abspath(path))
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        sys.exit("inotify_init1: %s" % os.strerror(ctypes.get_errno()))
    if libc.inotify_add_watch(fd, directory.encode(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0:
        sys.exit("inotify_add_watch %s: %s" % (directory, os.strerror(ctypes.get_errno())))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)
    with open(log_path, "a") as log:
        while True:
            data = os.read(fd, 1 << 16)
            offset = 0
            while offset < len(data):
                _, mask, _, size = HEADER.unpack_from(data, offset)
                raw = data[offset + HEADER.size:offset + HEADER.size + size]
                offset += HEADER.size + size
                if mask & IN_IGNORED:
                    return 0
                if raw.rstrip(b"\0").decode(errors="replace") == name:
                    log.write("%.6f\n" % time.monotonic())
                    log.flush()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
