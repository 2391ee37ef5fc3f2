#!/usr/bin/env python3
# Regenerates the known-answer vectors of e2e_test.cpp with an implementation independent of ours
# (python3-cryptography): RFC 7748 Alice as viewer, Bob as host, protocol version 4, our labels.
import hashlib, struct
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
a = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
b = bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
A = X25519PrivateKey.from_private_bytes(a); B = X25519PrivateKey.from_private_bytes(b)
pa = A.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw); pb = B.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
print("alice_pub", pa.hex()); print("bob_pub", pb.hex())
shared = A.exchange(X25519PublicKey.from_public_bytes(pb)); assert shared == B.exchange(X25519PublicKey.from_public_bytes(pa))
print("shared", shared.hex())
def transcript(ver, v, h):
    return hashlib.sha256(b"pv-e2e-handshake-transcript-1" + b"\0" + struct.pack(">I", ver) + v + h).digest()
def extract(salt, ikm):
    hm = hmac.HMAC(salt, hashes.SHA256()); hm.update(ikm); return hm.finalize()
def expand(prk, info, n):
    return HKDFExpand(hashes.SHA256(), n, info).derive(prk)
def session(ver, v, h, sh):
    d = transcript(ver, v, h)
    okm = expand(extract(d, sh), b"pv-e2e-session-key", 64)
    return d, okm
d, okm = session(4, pa, pb, shared)
print("digest", d.hex()); print("v2h", okm[:32].hex()); print("h2v", okm[32:].hex())
v2h, h2v = okm[:32], okm[32:]
def stream(parent, label): return expand(extract(b"\0"*32, parent), label, 32)
keys = {}
for name, parent, label in [("primary_v2h", v2h, b"primary"), ("primary_h2v", h2v, b"primary"), ("fileop_v2h", v2h, b"fileop"), ("fileop_h2v", h2v, b"fileop"), ("audio_v2h", v2h, b"audio"), ("audio_h2v", h2v, b"audio"), ("audio_direct_h2v", h2v, b"audio-direct")]:
    keys[name] = stream(parent, label); print(name, keys[name].hex())
def seal(key, ctr, pt):
    ct = AESGCM(key).encrypt(b"\0\0\0\0" + struct.pack(">Q", ctr), pt, None)
    return ct[-16:] + ct[:-16]
print("seal primary_v2h 0 hello", seal(keys["primary_v2h"], 0, b"hello").hex())
print("seal primary_v2h 1 hello", seal(keys["primary_v2h"], 1, b"hello").hex())
print("seal primary_h2v 0 empty", seal(keys["primary_h2v"], 0, b"").hex())
print("seal fileop_v2h 2^64-1 'x'", seal(keys["fileop_v2h"], 2**64-1, b"x").hex())
# swapped keys / version changes
d2, okm2 = session(4, pb, pa, shared); print("swapped v2h", okm2[:32].hex())
d3, okm3 = session(5, pa, pb, shared); print("v5 v2h", okm3[:32].hex())
