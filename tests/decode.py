#!/usr/bin/python3
# Decodes the header fields RNEWS wrote with Python's email package (policy default),
# a decoder quorvel did not write, and says where one differs from what was meant.
#
# Input, one record after another, every value in hex:
#   case LABEL
#   wire HEADER         the header block as it went on the wire, up to its blank line
#   want FIELD KIND VALUE
#   end
# KIND is text (the field's unstructured text), name and addr (the From field's display
# name and address), or comment (the comment after the From field's address, its
# encoded-words decoded). Output: one line for each difference, then "checked N".
#
# The parser of policy default finds the mailbox, its address and its display name. It
# keeps the blanks between two encoded-words of a display name as a space, where RFC
# 2047 6.2 has them dropped (as it does itself in unstructured fields), so a name that
# takes more than one encoded-word has its encoded-words decoded by the package's
# RFC 2047 decoder, email.header.
import email
import email.header
import email.policy
import re
import sys
from email import _header_value_parser as parser


def comments(token, out):
    if isinstance(token, parser.Comment):
        out.append(token.content)
    elif isinstance(token, list):
        for t in token:
            comments(t, out)


def decodedcomment(raw):
    found = []
    tokens, rest = parser.get_address_list(raw)
    comments(tokens, found)
    if len(found) != 1:
        return "<%d comments>" % len(found)
    return str(email.header.make_header(email.header.decode_header(found[0])))


def displayname(rawfrom):
    """The display name decoded as RFC 2047 has it, where it is encoded-words alone."""
    raw = rawfrom.rsplit("<", 1)[0].strip()
    if not re.fullmatch(r"(=\?[^?]*\?[QqBb]\?[^? ]*\?=\s*)+", raw):
        return None
    return str(email.header.make_header(email.header.decode_header(raw)))


def check(label, wire, wants):
    bad = []
    msg = email.message_from_bytes(wire + b"body\r\n", policy=email.policy.default)
    for line in wire.split(b"\r\n"):
        for word in re.findall(rb"=\?[^?]*\?[QqBb]\?[^?]*\?=", line):
            if len(word) > 75:
                bad.append("an encoded-word of %d characters" % len(word))
    for field, kind, value in wants:
        if kind == "text":
            got = str(msg[field])
        else:
            header = msg[field]
            addresses = header.addresses
            if len(addresses) != 1 or header.defects:
                bad.append("%s parses as %d addresses, defects %r" %
                           (field, len(addresses), header.defects))
                continue
            raw = wire.decode("ascii").replace("\r\n ", " ").replace("\r\n\t", "\t")
            rawfrom = re.search(r"^From:(.*)$", raw, re.M).group(1)
            if kind == "name":
                got = addresses[0].display_name
                words = displayname(rawfrom)
                if words is not None:
                    got = words
            elif kind == "addr":
                got = addresses[0].addr_spec
            else:
                got = decodedcomment(rawfrom)
        if got != value:
            bad.append("%s %s: %r, not %r" % (field, kind, got, value))
    for b in bad:
        print("%s: %s (wire %r)" % (label, b, wire))


def main():
    count = 0
    label, wire, wants = "", b"", []
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "case":
            label = bytes.fromhex(words[1] if len(words) > 1 else "").decode("latin-1")
            wire, wants = b"", []
        elif words[0] == "wire":
            wire = bytes.fromhex(words[1])
        elif words[0] == "want":
            value = bytes.fromhex(words[3] if len(words) > 3 else "").decode()
            wants.append((words[1], words[2], value))
        elif words[0] == "end":
            check(label, wire, wants)
            count += 1
    print("checked %d" % count)


main()
