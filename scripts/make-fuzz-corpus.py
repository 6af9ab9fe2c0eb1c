#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets, one folder per target:

    make-fuzz-corpus.py --out DIR

DIR/<target>/ gets a few small, valid and nearly valid inputs of the kind the
target reads. The pictures are made with the `vips` command (libvips-tools);
a format it cannot write here is left out.
"""

import argparse
import json
import os
import struct
import subprocess
import tempfile
import zlib


def request_heads():
    host = "Host: 127.0.0.1:8770"
    heads = [
        f"GET /status HTTP/1.1\r\n{host}",
        f"GET /search?q=kucing+di+pantai&limit=20&offset=-3 HTTP/1.1\r\n{host}\r\nAccept: */*",
        f"GET /thumb?id=42&ts=1.5&w=%E2%82%AC%zz HTTP/1.1\r\nhost: LOCALHOST:8770",
        f"GET /media?id=7 HTTP/1.1\r\n{host}\r\nRange: bytes=0-99",
        f"GET /media?id=7 HTTP/1.1\r\n{host}\r\nRange: bytes=-500",
        f"GET /media?id=7 HTTP/1.1\r\n{host}\r\nRange: bytes=100-",
        f"GET /media?id=7 HTTP/1.1\r\n{host}\r\nRange: bytes=5-3",
        f"GET /media?id=7 HTTP/1.1\r\n{host}\r\nRange: bytes=+9223372036854775807-99999999999999999999",
        f"GET /media?id=7 HTTP/1.1\r\n{host}\r\nrange: bytes=0-1,5-6",
        f"POST /settings HTTP/1.1\r\n{host}\r\nOrigin: http://127.0.0.1:8770\r\nContent-Length: 18",
        f"POST /index HTTP/1.1\r\n{host}\r\nOrigin: http://evil.example\r\nContent-Length: 5",
        f"POST /eject HTTP/1.1\r\n{host}\r\nSec-Fetch-Site: cross-site\r\nContent-Length: -1",
        f"GET /tour/../../etc/passwd HTTP/1.1\r\n{host}\r\nX:\r\n: empty name\r\nno colon",
        "GET ?? HTTP/1.1\r\nHost: 127.0.0.1:8770",
        "GET\r\n\r\n",
    ]
    seeds = [h.encode() for h in heads]
    seeds.append(b"GET /search?q=\xff\xfe HTTP/1.1\r\nHost: 127.0.0.1:8770\r\nX-Bytes: \xc3\x28")
    return seeds


def nested(depth):
    return "[" * depth + "]" * depth


def request_bodies():
    bodies = [
        {"faceScan": False, "speech": True},
        {"path": "/home/user/Pictures", "paths": ["/a", "/b/ç"]},
        {"ids": [1, 2, 9223372036854775807], "id": -9223372036854775808, "n": 1e308},
        {"name": "Budi", "person": 3, "into": 4.0, "flag": 1},
        {"files": [{"id": "a1", "name": "x.jpg", "size": 10, "mtime": 1.5}, {"id": "b", "thumb": "QUJD"}]},
        {"query": "kucing", "item": 18446744073709551615, "used": True},
        {"x": json.loads(nested(60))},
    ]
    seeds = [json.dumps(b, ensure_ascii=False).encode() for b in bodies]
    seeds += [
        b'{"x":' + nested(70).encode() + b"}",
        b'{"s":"a\\"]]]]\\u00e9\\ud83d\\ude00","t":"\\ud800"}',
        b"[1,2,3]",
        b'{"a":1,"a":2}',
        b'{"a":',
        b"",
    ]
    return seeds


def settings_files():
    settings = {
        "excluded": ["/media/user/Backup", "/home/user/tmp"],
        "autoScanDisks": True,
        "faceScan": False,
        "indexAll": True,
        "speech": False,
        "statsConsent": True,
        "statsQueries": False,
        "theme": {"dark": True, "sizes": [1, 2.5, -3e-7]},
    }
    return [
        json.dumps(settings, indent=2).encode(),
        json.dumps({"excluded": ["/a", 3], "faceScan": "yes", "statsConsent": None}).encode(),
        b'{"x":' + nested(50).encode() + b"}",
        b'{"x":' + nested(100000).encode() + b"}",
        b"[]",
        b"{\"unterminated",
        b"\xef\xbb\xbf{}",
    ]


def bench_files():
    return [
        json.dumps({"use": "cuda", "cpu": {"ms": 41.5}, "cuda": {"ms": 7.25, "agree": 0.999}}).encode(),
        json.dumps({"use": "cpu", "cpu": {"ms": 40}}).encode(),
        json.dumps({"use": 3}).encode(),
        b'{"x":' + nested(100000).encode() + b"}",
        b'{"use":"openvino"',
    ]


def stats_files():
    day = {"c": {"search": 3, "open": 9223372036854775807}, "q": {"kucing": [2, 1], "pantai": [1]}, "v": 1}
    return [
        json.dumps({"2024-10-03": day, "2024-10-04": {"c": {"search": 1}}}).encode(),
        json.dumps({"2024-10-04": {"c": {"x": "y"}, "q": {"a": [1, "b"]}}}).encode(),
        json.dumps({"day": 3}).encode(),
        b'{"2024-10-04":{"o":' + nested(100000).encode() + b"}}",
        b"[]",
    ]


def understanding_caches():
    record = {"s": "kucing", "o": "", "l": "pantai", "a": "berlari", "w": "", "k": "photo"}
    return [
        json.dumps({"kucing berlari di pantai": record, "video": dict(record, k="video")}).encode(),
        json.dumps({"x": {"s": "a"}}).encode(),
        json.dumps({"x": dict(record, k=4)}).encode(),
        b'{"k":{"s":' + nested(100000).encode() + b"}}",
        b"{}",
    ]


def png_bytes(width, height, colour_type=2, declared=None):
    """A PNG of width x height pixels; `declared` (width, height) puts other sizes in its header."""
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour_type]
    rows = b"".join(
        b"\x00" + bytes((x * 16 + y * 7 + c * 50) % 256 for x in range(width) for c in range(channels))
        for y in range(height)
    )

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", *(declared or (width, height)), 8, colour_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def with_exif_orientation(jpeg, orientation):
    """The JPEG with an APP1 EXIF segment holding only an orientation."""
    ifd = struct.pack("<H", 1) + struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack("<I", 0)
    tiff = b"II*\x00" + struct.pack("<I", 8) + ifd
    payload = b"Exif\x00\x00" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + jpeg[2:]


def dng_with_preview(preview, preview_side=None):
    """A little-endian DNG: a 32x32 CFA raw image (the least LibRaw takes is
    22x22) in IFD0's SubIFD and a preview in IFD0: the JPEG `preview`, or with
    `preview_side` that many pixels square of uncompressed RGB."""
    width = height = 32
    side = preview_side or width
    compression, photometric = (1, 2) if preview_side else (7, 6)
    raw = bytes((i * 37) % 256 for i in range(width * height * 2))

    def ifd(entries, offset, next_offset=0):
        # entries: (tag, type, count, value bytes); values over 4 bytes go after the table.
        entries = sorted(entries)
        table_size = 2 + 12 * len(entries) + 4
        extra = b""
        out = struct.pack("<H", len(entries))
        for tag, kind, count, value in entries:
            if len(value) <= 4:
                out += struct.pack("<HHI", tag, kind, count) + value.ljust(4, b"\x00")
            else:
                out += struct.pack("<HHII", tag, kind, count, offset + table_size + len(extra))
                extra += value + (b"\x00" if len(value) % 2 else b"")
        return out + struct.pack("<I", next_offset) + extra

    short = lambda *v: struct.pack("<" + "H" * len(v), *v)
    long_ = lambda *v: struct.pack("<" + "I" * len(v), *v)
    ifd0_offset = 8
    # Sizes are fixed by the entry counts, so the layout is computed in two passes.
    def build(sub_offset, preview_offset, raw_offset):
        ifd0 = ifd([
            (254, 4, 1, long_(1)), (256, 4, 1, long_(side)), (257, 4, 1, long_(side)),
            (258, 3, 3, short(8, 8, 8)), (259, 3, 1, short(compression)), (262, 3, 1, short(photometric)),
            (271, 2, 6, b"Maker\x00"), (272, 2, 6, b"Model\x00"), (274, 3, 1, short(6)),
            (273, 4, 1, long_(preview_offset)), (277, 3, 1, short(3)), (279, 4, 1, long_(len(preview))),
            (330, 4, 1, long_(sub_offset)), (50706, 1, 4, bytes([1, 4, 0, 0])), (50708, 2, 6, b"Model\x00"),
        ], ifd0_offset)
        sub = ifd([
            (254, 4, 1, long_(0)), (256, 4, 1, long_(width)), (257, 4, 1, long_(height)),
            (258, 3, 1, short(16)), (259, 3, 1, short(1)), (262, 3, 1, short(32803)),
            (273, 4, 1, long_(raw_offset)), (277, 3, 1, short(1)), (278, 4, 1, long_(height)),
            (279, 4, 1, long_(len(raw))), (33421, 3, 2, short(2, 2)), (33422, 1, 4, bytes([0, 1, 1, 2])),
        ], sub_offset)
        return ifd0, sub

    ifd0, sub = build(0, 0, 0)
    sub_offset = ifd0_offset + len(ifd0)
    preview_offset = sub_offset + len(sub)
    raw_offset = preview_offset + len(preview) + len(preview) % 2
    ifd0, sub = build(sub_offset, preview_offset, raw_offset)
    body = ifd0 + sub + preview + b"\x00" * (len(preview) % 2) + raw
    return b"II*\x00" + struct.pack("<I", ifd0_offset) + body


def pictures():
    seeds = {
        "grey.png": png_bytes(8, 8, 0),
        "rgb.png": png_bytes(16, 12, 2),
        "alpha.png": png_bytes(12, 16, 6),
        "huge-header.png": png_bytes(1, 1, 2, declared=(30000, 30000)),
    }
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "source.png")
        with open(source, "wb") as f:
            f.write(png_bytes(24, 16, 2))
        for name, options in [("jpg", "[Q=60]"), ("webp", "[Q=50]"), ("tif", "[compression=deflate]"),
                              ("gif", ""), ("heic", "[Q=30]"), ("jp2", "")]:
            target = os.path.join(folder, "out." + name)
            done = subprocess.run(["vips", "copy", source, target + options], capture_output=True)
            if done.returncode == 0 and os.path.exists(target):
                with open(target, "rb") as f:
                    seeds["picture." + name] = f.read()
    if "picture.jpg" in seeds:
        seeds["rotated.jpg"] = with_exif_orientation(seeds["picture.jpg"], 6)
        seeds["preview.dng"] = dng_with_preview(seeds["picture.jpg"])
    seeds["bitmap-preview.dng"] = dng_with_preview(bytes((i * 11) % 256 for i in range(20 * 20 * 3)), 20)
    return seeds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    out = parser.parse_args().out
    corpora = {
        "request_head": request_heads(),
        "request_body": request_bodies(),
        "settings_file": settings_files(),
        "bench_file": bench_files(),
        "stats_file": stats_files(),
        "understanding_cache": understanding_caches(),
        "image_decoder": pictures(),
    }
    for target, seeds in corpora.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        named = seeds.items() if isinstance(seeds, dict) else ((f"seed-{i:02d}", s) for i, s in enumerate(seeds))
        for name, data in named:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
