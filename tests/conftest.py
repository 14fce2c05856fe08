import pathlib

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parent.parent.parent / "shared" / "fixtures"

BLOCK = 2880


def card(text):
    """One 80-column header card."""
    assert len(text) <= 80
    return text.ljust(80).encode("ascii")


def header_bytes(cards):
    """Header bytes: the cards, END, blank-padded to whole blocks."""
    raw = b"".join(card(c) for c in list(cards) + ["END"])
    return raw + b" " * (-len(raw) % BLOCK)


def pad_data(data):
    return data + b"\0" * (-len(data) % BLOCK)


def walk_hdus(raw):
    """Independent walk of a FITS byte string: (header_start, header_blocks,
    data_start, data_size, cards) per HDU, by the FITS block rules."""
    out = []
    pos = 0
    while pos + BLOCK <= len(raw):
        cards = []
        start = pos
        while True:
            block = raw[pos:pos + BLOCK]
            if len(block) < BLOCK:
                raise ValueError("truncated")
            pos += BLOCK
            done = False
            for i in range(36):
                c = block[i * 80:(i + 1) * 80].decode("ascii").rstrip()
                cards.append(c)
                if c == "END":
                    done = True
                    break
            if done:
                break
        values = {}
        for c in cards:
            if len(c) >= 9 and c[8] == "=":
                values.setdefault(c[:8].strip(), c[10:].split("/")[0].strip())
        naxis = int(values.get("NAXIS", 0))
        bitpix = abs(int(values["BITPIX"]))
        size = 0
        if naxis:
            prod = 1
            for n in range(1, naxis + 1):
                prod *= int(values[f"NAXIS{n}"])
            gcount = max(int(values.get("GCOUNT", 1)), 1)
            pcount = max(int(values.get("PCOUNT", 0)), 0)
            size = bitpix // 8 * gcount * (pcount + prod)
        blocks = (pos - start) // BLOCK
        out.append(dict(header_start=start, header_blocks=blocks, data_start=pos,
                        data_size=size, cards=cards))
        pos += size + (-size % BLOCK)
    return out


@pytest.fixture
def fixtures():
    return FIXTURES
