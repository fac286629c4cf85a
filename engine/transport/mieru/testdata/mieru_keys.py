"""The keys and the sealing of mieru segments, as the protocol's published description gives them."""

import hashlib
import struct

from Cryptodome.Cipher import ChaCha20_Poly1305


def key_at(user, password, t):
    """The key of the two-minute slot nearest to Unix time t."""
    hashed = hashlib.sha256(password.encode() + b"\x00" + user.encode()).digest()
    rounded = (t + 60) // 120 * 120
    salt = hashlib.sha256(struct.pack(">Q", rounded)).digest()
    return hashlib.pbkdf2_hmac("sha256", hashed, salt, 64, 32)


def open_sealed(key, nonce, sealed):
    """XChaCha20-Poly1305: the plain text, or ValueError when the tag does not match."""
    c = ChaCha20_Poly1305.new(key=key, nonce=nonce)
    return c.decrypt_and_verify(sealed[:-16], sealed[-16:])


def find_key(user, password, now, nonce, sealed):
    """The key of the slots around now that opens sealed, or None."""
    for t in (now, now - 120, now + 120):
        try:
            open_sealed(key_at(user, password, t), nonce, sealed)
            return key_at(user, password, t)
        except ValueError:
            continue
    return None


def hint_ok(user, nonce):
    return hashlib.sha256(user.encode() + nonce[:20]).digest()[:4] == nonce[20:24]
