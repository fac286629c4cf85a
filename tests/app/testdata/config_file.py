"""Prints the YAML text of the app's config.yaml: its protected form, Base64 of AES-128-CBC over
the text's Base64 (the build's key and IV from TESSIK_CONFIG_KEY and TESSIK_CONFIG_IV, undone
by openssl), or the file as it is when that does not undo it (no key, or the plain fall-back).

Usage: config_file.py PATH
"""
import base64
import binascii
import os
import subprocess
import sys


def decrypted(data):
    key, iv = os.environ.get("TESSIK_CONFIG_KEY"), os.environ.get("TESSIK_CONFIG_IV")
    if not key or not iv:
        return None
    # The key and IV are the bytes of their 16 characters.
    run = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", key.encode().hex(),
                          "-iv", iv.encode().hex(), "-a", "-A"], input=data.strip(),
                         capture_output=True, timeout=30)
    if run.returncode != 0:
        return None
    try:
        return base64.b64decode(run.stdout, validate=True)
    except binascii.Error:
        return None


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    text = decrypted(data)
    if text is None:
        text = data
    sys.stdout.write(text.decode("utf-8", "replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
