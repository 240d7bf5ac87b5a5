#!/usr/bin/python3
"""Writes a benchmark web archive: a gzip member per record, as crawlers write them (level
6, gzip's default), of about SIZE MB of unpacked records: a warcinfo record, then for each
page a request and a response record (HTTP heads of the usual size; one payload in ten
gzip-coded, the rest as sent), pages of 10-150 KB cut from a page that make-page.sh wrote.
usage: make-warc.py PAGE SIZE_MB OUT"""
import argparse
import random
import uuid
import zlib

parser = argparse.ArgumentParser(description=__doc__.split("\nusage:")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("page", metavar="PAGE", help="the page to cut pages from")
parser.add_argument("size_mb", metavar="SIZE_MB", type=int, help="MB of unpacked records")
parser.add_argument("out", metavar="OUT", help="the .warc.gz to write")
arguments = parser.parse_args()
page_file, size_mb, out_path = arguments.page, arguments.size_mb, arguments.out
source = open(page_file, "rb").read()
rng = random.Random(1)


def gzip_bytes(data):
    packer = zlib.compressobj(6, zlib.DEFLATED, 31)
    return packer.compress(data) + packer.flush()


def record(kind, uri, block, content_type):
    head = ["WARC/1.1", "WARC-Type: " + kind, "WARC-Date: 2024-05-01T12:00:00Z",
            "WARC-Record-ID: <urn:uuid:%s>" % uuid.UUID(int=rng.getrandbits(128), version=4)]
    if uri:
        head.append("WARC-Target-URI: " + uri)
    head += ["Content-Type: " + content_type, "Content-Length: %d" % len(block)]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + block + b"\r\n\r\n"


written = 0
with open(out_path, "wb") as out:
    info = record("warcinfo", "", b"software: make-warc.py\r\nformat: WARC File Format 1.1\r\n",
                  "application/warc-fields")
    out.write(gzip_bytes(info))
    written += len(info)
    n = 0
    while written < size_mb * 1_000_000:
        n += 1
        uri = "http://site%d.example/page/%d.html" % (n % 97, n)
        length = rng.randint(10_000, 150_000)
        start = rng.randint(0, len(source) - length)
        body = source[start:start + length]
        headers = ["HTTP/1.1 200 OK", "Date: Wed, 01 May 2024 12:00:00 GMT", "Server: Apache",
                   "Content-Type: text/html; charset=Shift_JIS", "Cache-Control: max-age=600",
                   "Set-Cookie: session=%016x; Path=/; HttpOnly" % rng.getrandbits(64)]
        if n % 10 == 0:
            body = gzip_bytes(body)
            headers.append("Content-Encoding: gzip")
        headers.append("Content-Length: %d" % len(body))
        request = ("GET /page/%d.html HTTP/1.1\r\nHost: site%d.example\r\n"
                   "User-Agent: crawler/1.0\r\nAccept: text/html\r\n\r\n" % (n, n % 97)).encode()
        response = ("\r\n".join(headers) + "\r\n\r\n").encode() + body
        for kind, block, kind_type in (
                ("request", request, "application/http; msgtype=request"),
                ("response", response, "application/http; msgtype=response")):
            data = record(kind, uri, block, kind_type)
            out.write(gzip_bytes(data))
            written += len(data)
print("%d pages, %d bytes of records" % (n, written))
