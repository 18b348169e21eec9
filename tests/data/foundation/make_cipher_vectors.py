#!/usr/bin/env python3
"""Makes the credential test vectors with the openssl command-line tool.

Run from this folder: python3 make_cipher_vectors.py > cipher_vectors.txt
Each line: name, key, plain text (hex), enciphered value (Base64), tab-separated.
The value is Base64 of: salt (8 bytes), then `openssl enc -aes-128-ecb -nopad`
with key MD5(key + salt) over MD5(text padded with NUL to 16) + padded text.
"""
import base64
import hashlib
import subprocess

KEY = "k3y-for-tests-only-27-chars"  # 27 characters, like the real key
assert len(KEY) == 27

CASES = [
    # name, key, salt (hex), plain text bytes
    ("short", KEY, "0102030405060708", b"secret"),
    ("empty", KEY, "1111111111111111", b""),
    ("exact16", KEY, "a0a1a2a3a4a5a6a7", b"0123456789abcdef"),
    ("twoblocks", KEY, "deadbeefcafef00d", b"a password of more than 16 bytes"),
    ("innernul", KEY, "0000000000000000", b"abc\x00def"),
    ("utf8", KEY, "fffefdfcfbfaf9f8", "pässwörd<&>".encode()),
    ("otherkey", "another-key-of-27-characters"[:27], "0102030405060708", b"secret"),
]


def encipher(key: str, salt: bytes, plain: bytes) -> str:
    padded = plain + b"\0" * (-len(plain) % 16)
    blob = hashlib.md5(padded).digest() + padded
    aes_key = hashlib.md5(key.encode() + salt).hexdigest()
    enc = subprocess.run(
        ["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", aes_key],
        input=blob, capture_output=True, check=True).stdout
    return base64.b64encode(salt + enc).decode()


for name, key, salt, plain in CASES:
    print("\t".join([name, key, plain.hex(), encipher(key, bytes.fromhex(salt), plain)]))
