#!/usr/bin/python3
"""Prints the table of charset label cases in tests/archive/text/decode_bytes_test.cpp.

Every label of the WHATWG Encoding Standard (but "replacement" and the
ISO-2022-CN labels, which Python's codecs cannot read), each with samples of
the set it names; the expected text is what Python's codecs read from the
sample's bytes. For the Chinese, Japanese and Korean sets one sample stays in
the base set (read exactly by the label too) and one holds a character of the
larger set that mail under that label carries (GBK under the GB 2312 names,
HKSCS under Big5, the NEC and Unified Hangul extensions). Run with Debian's
/usr/bin/python3; no network is needed.
"""
import sys
import unicodedata

# (encoding as the standard names it, its labels, Python codec, [(sample, exact)])
# `exact`: the label alone, without its family's larger sets, reads the sample.
CJK = [
    ("GBK", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk",
     "gbk", [("会议通知（简体）", True), ("朱镕基 访问", False)]),
    ("gb18030", "gb18030", "gb18030", [("会议通知 \U00020000", True)]),
    ("Big5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5", "big5hkscs", [("會議通知", True), ("中嘅", False)]),
    ("EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp", "euc_jp", [("会議のお知らせ ｶﾅ 丂", True)]),
    ("ISO-2022-JP", "csiso2022jp iso-2022-jp", "iso2022_jp", [("会議のお知らせ", True)]),
    ("Shift_JIS", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis", "cp932",
     [("会議のお知らせ ｶﾅ", True), ("①番 Ⅸ", False)]),
    ("EUC-KR", "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949", "cp949", [("회의 안내", True), ("똠방각하", False)]),
]

OTHER = [
    ("unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8", "utf-8", "中文 café"),
    ("866 cp866 csibm866 ibm866", "cp866", "Привет"),
    ("csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2",
     "iso8859_2", "Zażółć"),
    ("csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3",
     "iso8859_3", "Ħaġar"),
    ("csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4",
     "iso8859_4", "Ķīļ"),
    ("csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988",
     "iso8859_5", "Привет"),
    ("arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987", "iso8859_6", "مرحبا"),
    ("csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek", "iso8859_7", "Καλημέρα €"),
    ("csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual csiso88598i iso-8859-8-i logical", "iso8859_8", "שלום"),
    ("csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6", "iso8859_10", "Ŋŧ"),
    ("iso-8859-13 iso8859-13 iso885913", "iso8859_13", "Ąžuolas"),
    ("iso-8859-14 iso8859-14 iso885914", "iso8859_14", "Ẁḃ"),
    ("csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9", "iso8859_15", "€œ"),
    ("iso-8859-16", "iso8859_16", "Șț"),
    ("cskoi8r koi koi8 koi8-r koi8_r", "koi8_r", "Привет"),
    ("koi8-ru koi8-u", "koi8_u", "Привіт"),
    ("csmacintosh mac macintosh x-mac-roman", "mac_roman", "café ü"),
    ("dos-874 windows-874", "cp874", "สวัสดี €"),
    ("iso-8859-11 iso8859-11 iso885911 tis-620", "tis_620", "สวัสดี"),
    ("cp1250 windows-1250 x-cp1250", "cp1250", "Zażółć „x”"),
    ("cp1251 windows-1251 x-cp1251", "cp1251", "Привет «»"),
    # The standard reads the ASCII and ISO 8859-1 names as windows-1252 (bare
    # "ascii" is read as undeclared, so it gets plain text only).
    ("ascii", "ascii", "plain text"),
    ("ansi_x3.4-1968 us-ascii", "cp1252", "Réunion “café” € œuvre"),
    ("cp1252 windows-1252 x-cp1252", "cp1252", "don’t €"),
    ("cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1",
     "cp1252", "Réunion “café” € œuvre ÿ"),
    ("cp1253 windows-1253 x-cp1253", "cp1253", "Καλημέρα ‘’"),
    ("cp1254 windows-1254 x-cp1254", "cp1254", "İstanbul €"),
    # And the ISO 8859-9 names as windows-1254.
    ("csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5",
     "cp1254", "İstanbul ğ “€”"),
    ("cp1255 windows-1255 x-cp1255", "cp1255", "שלום ₪"),
    ("cp1256 windows-1256 x-cp1256", "cp1256", "مرحبا گ"),
    ("cp1257 windows-1257 x-cp1257", "cp1257", "Ąžuolas €"),
    ("cp1258 windows-1258 x-cp1258", "cp1258", "₫ Ơ ư"),
    ("x-mac-cyrillic x-mac-ukrainian", "mac_cyrillic", "Привет"),
    ("hz-gb-2312", "hz", "会议 at 3"),
    ("csiso2022kr iso-2022-kr", "iso2022_kr", "회의 안내"),
    ("unicodefffe utf-16be", "utf_16_be", "中文"),
    ("utf-16le", "utf_16_le", "中文"),
]


def cxx_bytes(data):
    return '"' + "".join(f"\\x{b:02X}" for b in data) + '"'


def cxx_text(text):
    if all(c.isprintable() and c not in '"\\' and unicodedata.category(c) != "Co" for c in text):
        return '"' + text + '"'
    return cxx_bytes(text.encode("utf-8"))


def line(label, data, text, exact):
    return f"    {{\"{label}\", {cxx_bytes(data)}, {cxx_text(text)}, {'true' if exact else 'false'}}},"


def main():
    out = []
    for _, labels, codec, samples in CJK:
        for label in labels.split():
            for sample, exact in samples:
                data = sample.encode(codec)
                out.append(line(label, data, data.decode(codec), exact))
    for labels, codec, sample in OTHER:
        data = sample.encode(codec)
        for label in labels.split():
            out.append(line(label, data, data.decode(codec), True))
    # UTF-16 by its byte order mark, little-endian without one (Python's
    # utf-16 on this machine); x-user-defined as the standard defines it.
    for label in "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16".split():
        for data in ("中文".encode("utf_16_le"), "\ufeff中文".encode("utf_16_be")):
            out.append(line(label, data, data.decode("utf-16"), True))
    data = b"a\x80\xff"
    out.append(line("x-user-defined", data, "".join(chr(b) if b < 0x80 else chr(0xF780 + b - 0x80) for b in data),
                    True))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
