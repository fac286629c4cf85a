#!/usr/bin/env python3
"""Makes the updaters' test archives: zip and tar.gz files with the entries a test names,
including the hostile ones (paths leaving the directory, links, set-id files)."""
import io
import sys
import tarfile
import zipfile

# usage: testdata_make.py KIND OUT SPEC...
#   KIND: zip | tgz
#   SPEC: file:NAME=TEXT | dir:NAME | link:NAME=TARGET | mode:NAME=OCTAL=TEXT | zeros:NAME=BYTES
kind, out, specs = sys.argv[1], sys.argv[2], sys.argv[3:]


def entries():
    for spec in specs:
        what, _, rest = spec.partition(":")
        if what == "file":
            name, _, text = rest.partition("=")
            yield name, "file", 0o644, text.encode()
        elif what == "dir":
            yield rest, "dir", 0o755, b""
        elif what == "link":
            name, _, target = rest.partition("=")
            yield name, "link", 0o777, target.encode()
        elif what == "mode":
            name, mode, text = rest.split("=", 2)
            yield name, "file", int(mode, 8), text.encode()
        elif what == "zeros":
            name, _, size = rest.partition("=")
            yield name, "file", 0o644, bytes(int(size))


if kind == "zip":
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, typ, mode, data in entries():
            info = zipfile.ZipInfo(name + ("/" if typ == "dir" and not name.endswith("/") else ""))
            info.compress_type = zipfile.ZIP_DEFLATED
            kindbits = {"file": 0o100000, "dir": 0o040000, "link": 0o120000}[typ]
            info.external_attr = (kindbits | mode) << 16
            info.create_system = 3
            z.writestr(info, data)
else:
    with tarfile.open(out, "w:gz") as t:
        for name, typ, mode, data in entries():
            info = tarfile.TarInfo(name)
            info.mode = mode
            if typ == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            elif typ == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = data.decode()
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
