"""Web-archive records as crawlers write them, for the Python tests (the Dask front end,
the README's examples): a record's bytes, an HTTP response block, and a small crawl."""


def record(kind, uri, block, *fields):
    """One WARC/1.1 record of type `kind` holding `block`; `fields` are extra header lines."""
    head = ["WARC/1.1", "WARC-Type: " + kind, "WARC-Record-ID: <urn:uuid:%d>" % len(block),
            "WARC-Date: 2024-05-01T12:00:00Z", *(["WARC-Target-URI: " + uri] if uri else []),
            *fields, "Content-Length: %d" % len(block)]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + block + b"\r\n\r\n"


def response(status, body, *headers):
    """An HTTP response as a response record's block holds it."""
    return ("\r\n".join([status, *headers]) + "\r\n\r\n").encode() + body


def crawl(n, seed):
    """A crawl's records: warcinfo, then request and response pairs, some with findings."""
    records = [record("warcinfo", "", b"software: test")]
    for i in range(n):
        uri = "http://site%d.test/%d" % (seed, i)
        body = b"<p>page %d</p>" % i + (b"<iframe src=x>" if i % 3 == 0 else b"")
        records.append(record("request", uri, b"GET / HTTP/1.1\r\n\r\n"))
        if i % 7 == 5:
            records.append(record("response", uri, response("HTTP/1.1 404 Not Found", b"")))
        else:
            records.append(record("response", uri, response("HTTP/1.1 200 OK", body)))
    return records
