#!/bin/sh
# Peak memory of pagesentry-check over an archive of large, highly compressible records:
# COUNT resource records of SIZE_MB megabytes each, gzipped record by record (a few MB on
# disk), checked with --threads 1. Prints the file's size and the peak resident set.
#   bench/warc/record_memory.sh build/cli/pagesentry-check [COUNT] [SIZE_MB]
set -eu
check=$1
count=${2:-7}
size_mb=${3:-600}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir/big.warc.gz" "$count" "$size_mb" <<'PY'
import sys, zlib
path, count, size_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
chunk = (b"<p>" + b"x" * 1000 + b"</p>\n") * 1024
with open(path, "wb") as out:
    for i in range(count):
        block_size = size_mb * 1024 * 1024 // len(chunk) * len(chunk)
        head = ("WARC/1.1\r\nWARC-Type: resource\r\nWARC-Target-URI: http://big.test/%d\r\n"
                "Content-Type: text/html\r\nContent-Length: %d\r\n\r\n" % (i, block_size)).encode()
        gz = zlib.compressobj(9, zlib.DEFLATED, 31)
        member = gz.compress(head)
        for _ in range(block_size // len(chunk)):
            member += gz.compress(chunk)
        member += gz.compress(b"\r\n\r\n") + gz.flush()
        out.write(member)
PY
printf 'archive: %s bytes, %s records of %s MB\n' "$(stat -c %s "$dir/big.warc.gz")" "$count" "$size_mb"
/usr/bin/time -f 'peak RSS: %M KiB, %e s' "$check" --threads 1 --warc "$dir/big.warc.gz" >/dev/null || true
