#!/usr/bin/env python3
"""Deterministic data of the benchmarks (nothing here is committed as data).

  gen.py key OUT.pem                      fixed Ed25519 private key
  gen.py package OUT.zip UNPACKED_MIB     ZOK package: package.xml + payload
  gen.py catalog OUT.xml MIB [--excluded] catalog of about MIB MiB
  gen.py cab OUT.cab FILE                 single-file MSZIP cabinet
  gen.py inventory OUT.conf N             simulated provider with N components

Every byte follows from fixed seeds, so two runs give identical files.
"""
import array
import functools
import operator
import random
import struct
import sys
import zipfile
import zlib

DATE = (2024, 1, 2, 3, 4, 6)

WORDS = None


def words():
    """A vocabulary of pseudo-words, as in firmware release notes and logs."""
    global WORDS
    if WORDS is None:
        rng = random.Random(7)
        letters = "etaoinshrdlucmfwypvbgkqjxz"
        weights = [26 - i for i in range(26)]
        WORDS = ["".join(rng.choices(letters, weights, k=rng.randint(2, 10)))
                 for _ in range(300)]
    return WORDS


CORPUS = None


def corpus():
    """About 4 MiB of text-like bytes that deflate shrinks roughly 3 to 4 times."""
    global CORPUS
    if CORPUS is None:
        rng = random.Random(11)
        vocab = words()
        lines = []
        size = 0
        while size < 4 << 20:
            n = rng.randint(4, 14)
            line = "%08x: %s\n" % (size, " ".join(rng.choices(vocab, k=n)))
            lines.append(line)
            size += len(line)
        CORPUS = "".join(lines).encode()
    return CORPUS


def text_bytes(rng, size):
    c = corpus()
    out = bytearray()
    while len(out) < size:
        start = rng.randrange(0, len(c) - 65536)
        out += c[start:start + rng.randint(4096, 65536)]
    return bytes(out[:size])


def write_member(zf, name, data, compress):
    info = zipfile.ZipInfo(name, DATE)
    info.compress_type = zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
    info.external_attr = 0o644 << 16
    zf.writestr(info, data, compresslevel=6 if compress else None)


def package_xml(ndev):
    rng = random.Random(3)
    devs = []
    for i in range(ndev):
        devs.append(
            '    <Device componentID="%d">\n'
            '      <PCIInfo vendorID="%x" deviceID="%x" subVendorID="%x" subDeviceID="%x"/>\n'
            '      <Display lang="en">Bench Controller %d</Display>\n'
            '    </Device>\n' % (100000 + i, rng.randrange(0x10000), rng.randrange(0x10000),
                                 rng.randrange(0x10000), rng.randrange(0x10000), i))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<SoftwareComponent vendorVersion="2.50.1" releaseID="BENCH">\n'
            '  <SupportedDevices>\n%s  </SupportedDevices>\n'
            '</SoftwareComponent>\n' % "".join(devs)).encode()


def package(out, unpacked_mib):
    """A package of UNPACKED_MIB MiB unpacked: 62 % text-like members that
    deflate, 38 % random members stored (as zip does with what does not
    shrink). At 350 MiB unpacked the archive is about 200 MiB."""
    total = unpacked_mib << 20
    rng = random.Random(unpacked_mib)
    text_left = total * 62 // 100
    rand_left = total - text_left
    members = []
    # Many small members, some medium ones, a few large images.
    n = 0
    while text_left > 0 or rand_left > 0:
        kind = "text" if (text_left > 0 and (rand_left <= 0 or rng.random() < 0.55)) else "rand"
        cap = text_left if kind == "text" else rand_left
        pick = rng.random()
        if pick < 0.6:
            size = rng.randint(1 << 10, 256 << 10)
        elif pick < 0.9:
            size = rng.randint(256 << 10, 4 << 20)
        else:
            size = rng.randint(4 << 20, 48 << 20)
        size = min(size, cap)
        if kind == "text":
            text_left -= size
        else:
            rand_left -= size
        members.append((kind, size, n))
        n += 1
    with zipfile.ZipFile(out, "w", allowZip64=True) as zf:
        write_member(zf, "package.xml", package_xml(24), True)
        info = zipfile.ZipInfo("payload/", DATE)
        info.external_attr = (0o40755 << 16) | 0x10
        zf.writestr(info, b"")
        for kind, size, i in members:
            sub = "payload/fw%02d/" % (i % 7) if i % 3 else "payload/"
            if kind == "text":
                write_member(zf, "%simage_%04d.txt" % (sub, i), text_bytes(rng, size), True)
            else:
                write_member(zf, "%simage_%04d.bin" % (sub, i), rng.randbytes(size), False)
        # Members that the package parser does not unpack.
        write_member(zf, "README.txt", text_bytes(rng, 64 << 10), True)


def catalog(out, mib, excluded):
    """Catalog.xml of about MIB MiB: components with names, descriptions,
    systems and 1 to 5 devices each; about one in eight is excluded by its
    package type or component type. With excluded, every component is."""
    rng = random.Random(17)
    vocab = words()
    limit = mib << 20
    size = 0
    comps = 0
    devices = 0
    with open(out, "w") as f:
        head = ('<?xml version="1.0" encoding="utf-8"?>\n'
                '<Manifest baseLocation="downloads.example.com" dateTime="2024-01-02T03:04:05"'
                ' identifier="bench" releaseID="BENCH" version="24.01.00">\n')
        f.write(head)
        size += len(head)
        while size < limit:
            i = comps
            comps += 1
            if excluded:
                ptype = "LLXP"
            else:
                ptype = "LLXP" if i % 16 == 5 else "LW64"
            ctype = "DRVR" if (not excluded and i % 16 == 11) else "FRMW"
            parts = []
            if i % 97 == 3:
                parts.append('  <SoftwareBundle path="bundle_%d.xml"><Name><Display lang="en">'
                             '<![CDATA[Bundle %d]]></Display></Name></SoftwareBundle>\n' % (i, i))
            parts.append('  <SoftwareComponent dateTime="2024-01-02T03:04:05" packageID="P%06d"'
                         ' packageType="%s" path="FOLDER%06d/1/Firmware_%06d_A00.ZOK"'
                         ' size="%d" vendorVersion="%d.%d.%d">\n'
                         % (i, ptype, i, i, rng.randrange(1 << 24), rng.randint(1, 9),
                            rng.randint(0, 99), rng.randint(0, 999)))
            parts.append('    <Name><Display lang="en"><![CDATA[%s Firmware %d]]></Display></Name>\n'
                         % (" ".join(rng.choices(vocab, k=3)).title(), i))
            parts.append('    <ComponentType value="%s"><Display lang="en"><![CDATA[Firmware]]>'
                         '</Display></ComponentType>\n' % ctype)
            desc = " ".join(rng.choices(vocab, k=rng.randint(20, 90)))
            parts.append('    <Description><Display lang="en"><![CDATA[%s]]></Display>'
                         '<Display lang="de"><![CDATA[%s]]></Display></Description>\n'
                         % (desc, desc[::-1]))
            parts.append('    <SupportedSystems><Brand key="3" prefix="BX"><Display lang="en">'
                         '<![CDATA[Blade]]></Display>\n')
            for _ in range(rng.randint(1, 3)):
                parts.append('      <Model systemID="0"><Display lang="en"><![CDATA[M%d]]></Display>'
                             '</Model>\n' % rng.randint(100, 999))
            parts.append('    </Brand></SupportedSystems>\n    <SupportedDevices>\n')
            for _ in range(rng.randint(1, 5)):
                devices += 1
                parts.append('      <Device componentID="%d" embedded="1">\n'
                             '        <PCIInfo deviceID="%04X" subDeviceID="%04X" subVendorID="%04X"'
                             ' vendorID="%04X"/>\n'
                             '        <Display lang="en"><![CDATA[Device %d]]></Display>\n'
                             '      </Device>\n'
                             % (rng.randrange(1, 1 << 20), rng.randrange(1 << 16), rng.randrange(1 << 16),
                                rng.randrange(1 << 16), rng.randrange(1 << 16), devices))
            parts.append('    </SupportedDevices>\n    <RevisionHistory><Display lang="en">'
                         '<![CDATA[- %s]]></Display></RevisionHistory>\n  </SoftwareComponent>\n'
                         % " ".join(rng.choices(vocab, k=rng.randint(5, 40))))
            text = "".join(parts)
            f.write(text)
            size += len(text)
        f.write("</Manifest>\n")
    print("catalog: %d components, %d devices" % (comps, devices))


def cab_checksum(data, seed):
    """The cabinet block checksum: XOR of the little-endian 32-bit words, the
    1 to 3 trailing bytes taken most significant first."""
    whole = len(data) & ~3
    words = array.array("I", data[:whole])
    if sys.byteorder == "big":
        words.byteswap()
    csum = functools.reduce(operator.xor, words, seed)
    ul = 0
    for b in data[whole:]:
        ul = (ul << 8) | b
    return csum ^ ul


def cab(out, path):
    """One folder, one file, MSZIP blocks of 32 KiB each compressed with the
    previous block's data as dictionary, no reserve."""
    with open(path, "rb") as f:
        data = f.read()
    name = path.rsplit("/", 1)[-1].encode() + b"\0"
    blocks = []
    prev = b""
    for off in range(0, len(data), 32768):
        chunk = data[off:off + 32768]
        co = zlib.compressobj(6, zlib.DEFLATED, -15, 9, zlib.Z_DEFAULT_STRATEGY, prev) if prev else \
            zlib.compressobj(6, zlib.DEFLATED, -15)
        comp = co.compress(chunk) + co.flush()
        body = b"CK" + comp
        sizes = struct.pack("<HH", len(body), len(chunk))
        blocks.append(struct.pack("<I", cab_checksum(sizes, cab_checksum(body, 0))) + sizes + body)
        prev = chunk
    coff_files = 36 + 8
    coff_data = coff_files + 16 + len(name)
    total = coff_data + sum(len(b) for b in blocks)
    header = struct.pack("<4sIIIIIBBHHHHH", b"MSCF", 0, total, 0, coff_files, 0, 3, 1, 1, 1, 0, 0, 0)
    folder = struct.pack("<IHH", coff_data, len(blocks), 1)
    entry = struct.pack("<IIHHHH", len(data), 0, 0, 0x5822, 0x1820, 0x20) + name
    with open(out, "wb") as f:
        f.write(header + folder + entry)
        for b in blocks:
            f.write(b)


def inventory(out, n):
    rng = random.Random(n)
    with open(out, "w") as f:
        for i in range(n):
            f.write("component=0x%x|1|%d|0|0x%016x|Bench.Slot.%d-1|%d|Bench Device %d|%d.%d.%d\n"
                    % (0x100 + i, 6 + i % 4, rng.randrange(1 << 63), i, 100000 + i % 500, i,
                       rng.randint(1, 9), rng.randint(0, 99), rng.randint(0, 999)))


def key(out):
    """Ed25519 private key from a fixed seed (PKCS#8 DER prefix + 32 bytes)."""
    import base64
    der = bytes.fromhex("302e020100300506032b657004220420") + bytes(range(1, 33))
    b64 = base64.b64encode(der).decode()
    with open(out, "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\n%s\n-----END PRIVATE KEY-----\n" % b64)


def main(argv):
    cmd = argv[1]
    if cmd == "package":
        package(argv[2], int(argv[3]))
    elif cmd == "catalog":
        catalog(argv[2], int(argv[3]), "--excluded" in argv[4:])
    elif cmd == "cab":
        cab(argv[2], argv[3])
    elif cmd == "inventory":
        inventory(argv[2], int(argv[3]))
    elif cmd == "key":
        key(argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
