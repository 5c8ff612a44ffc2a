#include "archive/text_decoding.h"

#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <exception>
#include <unordered_map>
#include <utility>

#include "archive/html_tokenizer.h"
#include "utils/unicode.h"

namespace brevant::archive {
namespace {

// ---------------------------------------------------------------------------
// Character sets. Every conversion of the archive goes through here: glibc
// iconv, except UTF-8, which is checked and repaired by our own loop, and the
// sets glibc lacks (HZ-GB-2312, ...), which ICU converts by the same name.

struct CharsetName {
  std::string_view name;   // lower-case label
  std::string_view iconv;  // glibc name; empty for our own UTF-8 reading
};

constexpr std::string_view kUtf8 = "";
constexpr std::string_view kShiftJis = "SHIFT_JIS";

// Our names and their common spellings. Anything else is handed to iconv as
// written (upper-cased), so "iso-8859-2" or "koi8-r" work too.
constexpr std::array<CharsetName, 56> kCharsets = {{
    {"utf-8", kUtf8},
    {"utf8", kUtf8},
    {"utf_8", kUtf8},
    {"u8", kUtf8},
    {"cp65001", kUtf8},
    {"unicode-1-1-utf-8", kUtf8},
    {"ascii", "ASCII"},
    {"us-ascii", "ASCII"},
    {"ansi_x3.4-1968", "ASCII"},
    {"646", "ASCII"},
    {"us", "ASCII"},
    {"latin-1", "ISO-8859-1"},
    {"latin1", "ISO-8859-1"},
    {"latin", "ISO-8859-1"},
    {"l1", "ISO-8859-1"},
    {"iso-8859-1", "ISO-8859-1"},
    {"iso8859-1", "ISO-8859-1"},
    {"iso_8859-1", "ISO-8859-1"},
    {"iso8859_1", "ISO-8859-1"},
    {"cp819", "ISO-8859-1"},
    // glibc's CP1252 leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D undefined, so a
    // strict cp1252 reading of them fails, as the undeclared chain needs.
    {"cp1252", "CP1252"},
    {"windows-1252", "CP1252"},
    {"x-cp1252", "CP1252"},
    {"gb2312", "GB2312"},  // EUC-CN
    {"euc-cn", "GB2312"},
    {"euccn", "GB2312"},
    {"gbk", "GBK"},
    {"cp936", "GBK"},
    {"ms936", "GBK"},
    {"936", "GBK"},
    {"gb18030", "GB18030"},
    {"big5", "BIG5"},
    {"big5-tw", "BIG5"},
    {"csbig5", "BIG5"},
    {"big5hkscs", "BIG5-HKSCS"},
    {"big5-hkscs", "BIG5-HKSCS"},
    {"hkscs", "BIG5-HKSCS"},
    {"euc-kr", "EUC-KR"},
    {"euckr", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"cp949", "CP949"},  // Unified Hangul Code
    {"uhc", "CP949"},
    {"ms949", "CP949"},
    {"shift_jis", kShiftJis},
    {"shift-jis", kShiftJis},
    {"sjis", kShiftJis},
    {"s_jis", kShiftJis},
    {"csshiftjis", kShiftJis},
    {"cp932", "CP932"},
    {"ms932", "CP932"},
    {"mskanji", "CP932"},
    {"ms_kanji", "CP932"},
    {"windows-31j", "CP932"},
}};

// The labels of the WHATWG Encoding Standard, and the other names of GB 2312
// that mail uses, each with the set the archive reads it as. They are
// resolved here before any converter is asked, because the converters read
// some of them otherwise: ICU takes "chinese", "iso-ir-58" and
// "gb2312-1980" for the bare 94x94 set of ISO-2022 rather than EUC-CN, and
// glibc reads "utf-16" without a byte order mark as big-endian. Where the
// standard reads the ASCII and ISO 8859-1 names as windows-1252 and the
// ISO 8859-9 names as windows-1254, so does the archive (as browsers and
// mail readers do: mail so labelled carries 0x80-0x9F as curly quotes, the
// euro sign, "œ"), in its own readings of the two sets that give the bytes
// the converters leave undefined as their C1 code points; the TIS-620 names
// keep the set they name; the labels the standard turns into one U+FFFD (HZ,
// ISO-2022-KR and -CN) are read as the sets they name, so that such mail
// stays readable.
struct LabelCharset {
  std::string_view label;
  std::string_view charset;
};

constexpr std::string_view kWindows1252 = "whatwg-windows-1252";
constexpr std::string_view kWindows1254 = "whatwg-windows-1254";

constexpr LabelCharset kLabels[] = {
    {"unicode-1-1-utf-8", "utf-8"}, {"unicode11utf8", "utf-8"}, {"unicode20utf8", "utf-8"}, {"utf-8", "utf-8"},
    {"utf8", "utf-8"}, {"x-unicode20utf8", "utf-8"},
    {"866", "ibm866"}, {"cp866", "ibm866"}, {"csibm866", "ibm866"}, {"ibm866", "ibm866"},
    {"csisolatin2", "iso-8859-2"}, {"iso-8859-2", "iso-8859-2"}, {"iso-ir-101", "iso-8859-2"},
    {"iso8859-2", "iso-8859-2"}, {"iso88592", "iso-8859-2"}, {"iso_8859-2", "iso-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2"}, {"l2", "iso-8859-2"}, {"latin2", "iso-8859-2"},
    {"csisolatin3", "iso-8859-3"}, {"iso-8859-3", "iso-8859-3"}, {"iso-ir-109", "iso-8859-3"},
    {"iso8859-3", "iso-8859-3"}, {"iso88593", "iso-8859-3"}, {"iso_8859-3", "iso-8859-3"},
    {"iso_8859-3:1988", "iso-8859-3"}, {"l3", "iso-8859-3"}, {"latin3", "iso-8859-3"},
    {"csisolatin4", "iso-8859-4"}, {"iso-8859-4", "iso-8859-4"}, {"iso-ir-110", "iso-8859-4"},
    {"iso8859-4", "iso-8859-4"}, {"iso88594", "iso-8859-4"}, {"iso_8859-4", "iso-8859-4"},
    {"iso_8859-4:1988", "iso-8859-4"}, {"l4", "iso-8859-4"}, {"latin4", "iso-8859-4"},
    {"csisolatincyrillic", "iso-8859-5"}, {"cyrillic", "iso-8859-5"}, {"iso-8859-5", "iso-8859-5"},
    {"iso-ir-144", "iso-8859-5"}, {"iso8859-5", "iso-8859-5"}, {"iso88595", "iso-8859-5"},
    {"iso_8859-5", "iso-8859-5"}, {"iso_8859-5:1988", "iso-8859-5"},
    {"arabic", "iso-8859-6"}, {"asmo-708", "iso-8859-6"}, {"csiso88596e", "iso-8859-6"},
    {"csiso88596i", "iso-8859-6"}, {"csisolatinarabic", "iso-8859-6"}, {"ecma-114", "iso-8859-6"},
    {"iso-8859-6", "iso-8859-6"}, {"iso-8859-6-e", "iso-8859-6"}, {"iso-8859-6-i", "iso-8859-6"},
    {"iso-ir-127", "iso-8859-6"}, {"iso8859-6", "iso-8859-6"}, {"iso88596", "iso-8859-6"},
    {"iso_8859-6", "iso-8859-6"}, {"iso_8859-6:1987", "iso-8859-6"},
    {"csisolatingreek", "iso-8859-7"}, {"ecma-118", "iso-8859-7"}, {"elot_928", "iso-8859-7"},
    {"greek", "iso-8859-7"}, {"greek8", "iso-8859-7"}, {"iso-8859-7", "iso-8859-7"}, {"iso-ir-126", "iso-8859-7"},
    {"iso8859-7", "iso-8859-7"}, {"iso88597", "iso-8859-7"}, {"iso_8859-7", "iso-8859-7"},
    {"iso_8859-7:1987", "iso-8859-7"}, {"sun_eu_greek", "iso-8859-7"},
    // The logical ("-i") and visual forms of Hebrew differ in display only.
    {"csiso88598e", "iso-8859-8"}, {"csisolatinhebrew", "iso-8859-8"}, {"hebrew", "iso-8859-8"},
    {"iso-8859-8", "iso-8859-8"}, {"iso-8859-8-e", "iso-8859-8"}, {"iso-ir-138", "iso-8859-8"},
    {"iso8859-8", "iso-8859-8"}, {"iso88598", "iso-8859-8"}, {"iso_8859-8", "iso-8859-8"},
    {"iso_8859-8:1988", "iso-8859-8"}, {"visual", "iso-8859-8"}, {"csiso88598i", "iso-8859-8"},
    {"iso-8859-8-i", "iso-8859-8"}, {"logical", "iso-8859-8"},
    {"csisolatin6", "iso-8859-10"}, {"iso-8859-10", "iso-8859-10"}, {"iso-ir-157", "iso-8859-10"},
    {"iso8859-10", "iso-8859-10"}, {"iso885910", "iso-8859-10"}, {"l6", "iso-8859-10"}, {"latin6", "iso-8859-10"},
    {"iso-8859-13", "iso-8859-13"}, {"iso8859-13", "iso-8859-13"}, {"iso885913", "iso-8859-13"},
    {"iso-8859-14", "iso-8859-14"}, {"iso8859-14", "iso-8859-14"}, {"iso885914", "iso-8859-14"},
    {"csisolatin9", "iso-8859-15"}, {"iso-8859-15", "iso-8859-15"}, {"iso8859-15", "iso-8859-15"},
    {"iso885915", "iso-8859-15"}, {"iso_8859-15", "iso-8859-15"}, {"l9", "iso-8859-15"},
    {"iso-8859-16", "iso-8859-16"},
    {"cskoi8r", "koi8-r"}, {"koi", "koi8-r"}, {"koi8", "koi8-r"}, {"koi8-r", "koi8-r"}, {"koi8_r", "koi8-r"},
    {"koi8-ru", "koi8-ru"}, {"koi8-u", "koi8-u"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "cp874"}, {"windows-874", "cp874"}, {"iso-8859-11", "iso-8859-11"}, {"iso8859-11", "iso-8859-11"},
    {"iso885911", "iso-8859-11"}, {"tis-620", "tis-620"},
    {"cp1250", "cp1250"}, {"windows-1250", "cp1250"}, {"x-cp1250", "cp1250"},
    {"cp1251", "cp1251"}, {"windows-1251", "cp1251"}, {"x-cp1251", "cp1251"},
    {"ansi_x3.4-1968", kWindows1252}, {"ascii", kWindows1252}, {"us-ascii", kWindows1252},
    {"cp1252", "cp1252"}, {"windows-1252", "cp1252"}, {"x-cp1252", "cp1252"},
    {"cp819", kWindows1252}, {"csisolatin1", kWindows1252}, {"ibm819", kWindows1252}, {"iso-8859-1", kWindows1252},
    {"iso-ir-100", kWindows1252}, {"iso8859-1", kWindows1252}, {"iso88591", kWindows1252},
    {"iso_8859-1", kWindows1252}, {"iso_8859-1:1987", kWindows1252}, {"l1", kWindows1252},
    {"latin1", kWindows1252}, {"latin-1", kWindows1252}, {"iso8859_1", kWindows1252}, {"latin", kWindows1252},
    {"cp1253", "cp1253"}, {"windows-1253", "cp1253"}, {"x-cp1253", "cp1253"},
    {"cp1254", "cp1254"}, {"windows-1254", "cp1254"}, {"x-cp1254", "cp1254"},
    {"csisolatin5", kWindows1254}, {"iso-8859-9", kWindows1254}, {"iso-ir-148", kWindows1254},
    {"iso8859-9", kWindows1254}, {"iso88599", kWindows1254}, {"iso_8859-9", kWindows1254},
    {"iso_8859-9:1989", kWindows1254}, {"l5", kWindows1254}, {"latin5", kWindows1254},
    {"cp1255", "cp1255"}, {"windows-1255", "cp1255"}, {"x-cp1255", "cp1255"},
    {"cp1256", "cp1256"}, {"windows-1256", "cp1256"}, {"x-cp1256", "cp1256"},
    {"cp1257", "cp1257"}, {"windows-1257", "cp1257"}, {"x-cp1257", "cp1257"},
    {"cp1258", "cp1258"}, {"windows-1258", "cp1258"}, {"x-cp1258", "cp1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "gb2312"}, {"csgb2312", "gb2312"}, {"csiso58gb231280", "gb2312"}, {"gb2312", "gb2312"},
    {"gb_2312", "gb2312"}, {"gb_2312-80", "gb2312"}, {"iso-ir-58", "gb2312"}, {"gb2312-1980", "gb2312"},
    {"gb2312-80", "gb2312"}, {"euc-cn", "gb2312"}, {"euccn", "gb2312"}, {"eucgb2312-cn", "gb2312"},
    {"gbk", "gbk"}, {"x-gbk", "gbk"}, {"gb18030", "gb18030"},
    {"big5", "big5"}, {"big5-hkscs", "big5hkscs"}, {"cn-big5", "big5"}, {"csbig5", "big5"}, {"x-x-big5", "big5"},
    {"cseucpkdfmtjapanese", "euc-jp"}, {"euc-jp", "euc-jp"}, {"x-euc-jp", "euc-jp"},
    {"csiso2022jp", "iso-2022-jp"}, {"iso-2022-jp", "iso-2022-jp"},
    {"csshiftjis", "shift_jis"}, {"ms_kanji", "cp932"}, {"shift-jis", "shift_jis"}, {"shift_jis", "shift_jis"},
    {"sjis", "shift_jis"}, {"x-sjis", "shift_jis"}, {"ms932", "cp932"}, {"windows-31j", "cp932"},
    {"cseuckr", "euc-kr"}, {"csksc56011987", "euc-kr"}, {"euc-kr", "euc-kr"}, {"iso-ir-149", "euc-kr"},
    {"korean", "euc-kr"}, {"ks_c_5601-1987", "euc-kr"}, {"ks_c_5601-1989", "euc-kr"}, {"ksc5601", "euc-kr"},
    {"ksc_5601", "euc-kr"}, {"windows-949", "cp949"},
    {"csiso2022kr", "iso-2022-kr"}, {"iso-2022-kr", "iso-2022-kr"}, {"hz-gb-2312", "hz-gb-2312"},
    {"iso-2022-cn", "iso-2022-cn"}, {"iso-2022-cn-ext", "iso-2022-cn-ext"},
    {"unicodefffe", "utf-16be"}, {"utf-16be", "utf-16be"}, {"utf-16le", "utf-16le"},
    {"csunicode", "utf-16"}, {"iso-10646-ucs-2", "utf-16"}, {"ucs-2", "utf-16"}, {"unicode", "utf-16"},
    {"unicodefeff", "utf-16"}, {"utf-16", "utf-16"},
    {"x-user-defined", "x-user-defined"},
};

// The set a lower-case label names, or nullopt for a label outside the table.
std::optional<std::string_view> label_charset(std::string_view label) {
  for (const auto& entry : kLabels)
    if (entry.label == label) return entry.charset;
  return std::nullopt;
}

// Our own readings, which no converter gives: UTF-16 by its byte order mark
// (little-endian without one), and x-user-defined (bytes 0x80-0xFF as
// U+F780-U+F7FF).
constexpr std::string_view kUtf16 = "utf-16";
constexpr std::string_view kUserDefined = "x-user-defined";

// The name a charset is converted by: one of our spellings as it stands,
// else the set its label names, else the name itself (lower-cased).
std::string resolve_charset(std::string_view charset) {
  std::string lower = unicode::ascii_lower(charset);
  // The names read as a Windows set go to it whoever asks.
  if (auto named = label_charset(lower); named && (*named == kWindows1252 || *named == kWindows1254))
    return std::string(*named);
  for (const auto& c : kCharsets)
    if (c.name == lower) return lower;
  if (auto named = label_charset(lower)) return std::string(*named);
  return lower;
}

std::string ascii_upper(std::string_view s) { return unicode::ascii_upper(s); }

// The glibc name for a charset, or nullopt when it cannot be one. Names are
// limited to the characters real charset names use: glibc reads "//" and ","
// as conversion options, and a few names ("CHAR", "WCHAR_T", "INTERNAL") mean
// the locale's or its own internal encoding rather than a public mapping.
std::optional<std::string> iconv_name(std::string_view charset, bool& own_utf8) {
  const std::string lower = unicode::ascii_lower(charset);
  own_utf8 = false;
  for (const auto& c : kCharsets) {
    if (c.name == lower) {
      if (c.iconv.empty()) {
        own_utf8 = true;
        return std::string();
      }
      return std::string(c.iconv);
    }
  }
  if (lower.empty() || lower.size() > 64) return std::nullopt;
  for (char ch : lower) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' ||
              ch == '-' || ch == ':';
    if (!ok) return std::nullopt;
  }
  std::string upper = ascii_upper(lower);
  if (upper == "CHAR" || upper == "WCHAR_T" || upper == "INTERNAL") return std::nullopt;
  return upper;
}

class Converter {
 public:
  explicit Converter(iconv_t cd) : cd_(cd) {}
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// iconv descriptors are not safe to share between threads; each thread keeps
// its own, opened on first use.
iconv_t open_converter(const std::string& name) {
  thread_local std::unordered_map<std::string, std::unique_ptr<Converter>> cache;
  if (auto it = cache.find(name); it != cache.end()) return it->second->get();
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1) && name.find('_') != std::string::npos) {
    std::string dashed = name;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    cd = iconv_open("UTF-8", dashed.c_str());
  }
  if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
  if (cache.size() >= 64) cache.clear();
  cache.emplace(name, std::make_unique<Converter>(cd));
  return cd;
}

// Runs the whole input through `cd`, handing each converted piece to `sink`.
// Strict: false at the first bad or incomplete sequence. Replacing: each such
// sequence becomes one U+FFFD and the conversion goes on after its first byte.
template <typename Sink>
bool convert_iconv(iconv_t cd, std::string_view data, bool replace, Sink&& sink) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::array<char, 16 * 1024> buffer;
  char* in = const_cast<char*>(data.data());
  std::size_t in_left = data.size();
  // One iconv step into the scratch buffer, its output handed on; false with
  // errno set on error.
  auto step = [&](char** ip, std::size_t* il) {
    char* op = buffer.data();
    std::size_t out_left = buffer.size();
    std::size_t r = iconv(cd, ip, il, &op, &out_left);
    int err = errno;
    if (op != buffer.data()) sink(std::string_view(buffer.data(), static_cast<std::size_t>(op - buffer.data())));
    errno = err;
    return r != static_cast<std::size_t>(-1);
  };
  while (in_left > 0) {
    if (step(&in, &in_left)) break;
    int err = errno;
    if (err == E2BIG) continue;
    if (!replace) return false;
    sink(REPLACEMENT);
    if (err == EINVAL) break;  // an incomplete sequence ends the input
    ++in;
    --in_left;
  }
  while (!step(nullptr, nullptr)) {  // the closing shift sequence, if any
    if (errno != E2BIG) break;
  }
  return true;
}

// The result is allocated by what the conversion produces, never by a guess
// from the input's size: a large input is measured by a first pass, so a
// 30 MB body costs its text once, not three times over. `convert(replace,
// sink)` runs the whole conversion, false when strict and a sequence is bad.
template <typename Convert>
std::optional<std::string> run_measured(std::string_view data, Convert&& convert) {
  constexpr std::size_t kMeasureAbove = 256 * 1024;
  std::string out;
  if (data.size() > kMeasureAbove) {
    std::size_t total = 0;
    if (!convert([&](std::string_view piece) { total += piece.size(); })) return std::nullopt;
    out.reserve(total);
  } else {
    out.reserve(data.size() + data.size() / 2 + 16);
  }
  if (!convert([&](std::string_view piece) { out.append(piece); })) return std::nullopt;
  return out;
}

std::optional<std::string> run_iconv(iconv_t cd, std::string_view data, bool replace) {
  return run_measured(data, [&](auto&& sink) { return convert_iconv(cd, data, replace, sink); });
}

// ICU, for the sets glibc's iconv does not know. Converters, like iconv
// descriptors, belong to one thread at a time: each thread keeps its own.
struct IcuClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using IcuConverter = std::unique_ptr<UConverter, IcuClose>;

UConverter* open_icu(const std::string& name) {
  thread_local std::unordered_map<std::string, IcuConverter> cache;
  if (auto it = cache.find(name); it != cache.end()) return it->second.get();
  UErrorCode error = U_ZERO_ERROR;
  IcuConverter converter(ucnv_open(name.c_str(), &error));
  if (U_FAILURE(error) || !converter) return nullptr;
  // A bare double-byte table (GB 2312 or KS C 5601 as a 94x94 set, an
  // EBCDIC DBCS) is a set used inside another encoding, not a way mail text
  // is written: read as one, EUC bytes turn into garbage.
  if (ucnv_getType(converter.get()) == UCNV_DBCS) converter.reset();
  if (cache.size() >= 64) cache.clear();
  return cache.emplace(name, std::move(converter)).first->second.get();
}

// Each bad or unmapped sequence becomes one U+FFFD.
void icu_replace(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                 UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  static const UChar kReplacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

template <typename Sink>
bool convert_icu(UConverter* from, std::string_view data, bool replace, Sink&& sink) {
  thread_local IcuConverter utf8 = [] {
    UErrorCode error = U_ZERO_ERROR;
    return IcuConverter(ucnv_open("UTF-8", &error));
  }();
  if (!utf8) return false;
  UErrorCode error = U_ZERO_ERROR;
  ucnv_setToUCallBack(from, replace ? icu_replace : UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
  if (U_FAILURE(error)) return false;
  std::array<UChar, 1024> pivot;
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  std::array<char, 16 * 1024> buffer;
  const char* source = data.data();
  bool reset = true;
  for (;;) {
    char* target = buffer.data();
    error = U_ZERO_ERROR;
    ucnv_convertEx(utf8.get(), from, &target, buffer.data() + buffer.size(), &source, data.data() + data.size(),
                   pivot.data(), &pivot_source, &pivot_target, pivot.data() + pivot.size(), reset, true, &error);
    reset = false;
    if (target != buffer.data()) sink(std::string_view(buffer.data(), static_cast<std::size_t>(target - buffer.data())));
    if (error == U_BUFFER_OVERFLOW_ERROR) continue;
    return U_SUCCESS(error);
  }
}

std::optional<std::string> run_icu(UConverter* from, std::string_view data, bool replace) {
  return run_measured(data, [&](auto&& sink) { return convert_icu(from, data, replace, sink); });
}

// UTF-8 with each maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_replacing(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      unsigned char c = byte(i + k);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += REPLACEMENT;
    }
    i += k;
  }
  return out;
}

// glibc's EUC-KR reads lone bytes 0x80-0x9F as C1 controls, and its GBK and
// BIG5 converters a lone 0x80; the public mappings define no such single
// bytes. Left alone, a cp949 syllable labelled euc-kr would "decode" strictly
// into a control and a letter and never reach the cp949 rung. Such bytes are
// therefore refused here before iconv sees them.
enum class DoubleByte { none, euc_kr, lead_81 };

DoubleByte double_byte_structure(const std::string& iconv) {
  if (iconv == "EUC-KR") return DoubleByte::euc_kr;
  if (iconv == "GBK" || iconv == "BIG5" || iconv == "BIG5-HKSCS") return DoubleByte::lead_81;
  return DoubleByte::none;
}

std::optional<std::string> run_double_byte(iconv_t cd, std::string_view data, bool replace,
                                           DoubleByte structure) {
  if (structure == DoubleByte::none) return run_iconv(cd, data, replace);
  std::string out;
  std::size_t run = 0, i = 0;
  while (i < data.size()) {
    auto b = static_cast<unsigned char>(data[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    bool lead = structure == DoubleByte::euc_kr ? (b >= 0xA1 && b <= 0xFE) : (b >= 0x81 && b <= 0xFE);
    if (lead) {
      i = std::min(i + 2, data.size());
      continue;
    }
    if (!replace) return std::nullopt;
    out += *run_iconv(cd, data.substr(run, i - run), true);
    out += REPLACEMENT;
    run = ++i;
  }
  if (run == 0) return run_iconv(cd, data, replace);
  out += *run_iconv(cd, data.substr(run), true);
  return out;
}

std::string fix_shift_jis_ascii(std::string text) {
  // glibc's SHIFT_JIS reads the single bytes 0x5C and 0x7E as JIS X 0201 yen
  // sign and overline; mail means backslash and tilde there (as cp932 reads
  // them), so 0x00-0x7F stay ASCII. No double-byte character of glibc's table
  // maps to U+00A5 or U+203E, so turning them back is exact.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "\xC2\xA5") == 0) {
      out += '\\';
      i += 2;
    } else if (text.compare(i, 3, "\xE2\x80\xBE") == 0) {
      out += '~';
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool all_ascii(std::string_view data) {
  return std::all_of(data.begin(), data.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Sets in which every byte below 0x80 is that ASCII character (Shift_JIS
// included: its 0x5C and 0x7E are read as ASCII here). ISO-2022, UTF-7, HZ
// and the UTF-16/32 forms are not, and neither are the EBCDIC code pages.
bool ascii_compatible(const std::string& iconv) {
  for (const auto& c : kCharsets)
    if (c.iconv == iconv) return true;
  for (std::string_view prefix : {"ISO-8859-", "ISO8859-", "WINDOWS-125", "KOI8-", "EUC-"})
    if (iconv.starts_with(prefix)) return true;
  return false;
}

// ASCII as it stands, each byte 0x80-0xFF as `high` appends it.
template <class High>
std::string map_high_bytes(std::string_view data, const High& high) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      high(out, b);
    }
  }
  return out;
}

std::string user_defined(std::string_view data) {
  return map_high_bytes(data, [](std::string& out, unsigned char b) { unicode::append_utf8(out, 0xF780 + (b - 0x80)); });
}

std::optional<std::string> decode_one(std::string_view data, std::string_view charset, bool replace);

// windows-1252 or -1254 as the Encoding Standard reads them: the bytes the
// converter defines as it does, the others (0x81, 0x8D ...) as the C1 code
// points of their values. Every byte string reads.
std::string windows_reading(std::string_view data, std::string_view resolved) {
  using Table = std::array<std::string, 128>;
  auto build = [](std::string_view set) {
    Table table;
    for (int b = 0x80; b <= 0xFF; ++b) {
      const char byte = static_cast<char>(b);
      auto text = decode_one(std::string_view(&byte, 1), set, false);
      if (text && !text->empty()) {
        table[b - 0x80] = std::move(*text);
      } else {
        unicode::append_utf8(table[b - 0x80], static_cast<char32_t>(b));
      }
    }
    return table;
  };
  static const Table cp1252 = build("cp1252");
  static const Table cp1254 = build("cp1254");
  const Table& table = resolved == kWindows1252 ? cp1252 : cp1254;
  return map_high_bytes(data, [&](std::string& out, unsigned char b) { out += table[b - 0x80]; });
}

std::optional<std::string> decode_one(std::string_view data, std::string_view charset, bool replace) {
  const std::string resolved = resolve_charset(charset);
  if (resolved == kUserDefined) return user_defined(data);
  if (resolved == kWindows1252 || resolved == kWindows1254) return windows_reading(data, resolved);
  if (resolved == kUtf16) {
    const bool big_endian = data.starts_with("\xFE\xFF");
    if (big_endian || data.starts_with("\xFF\xFE")) data.remove_prefix(2);
    return decode_one(data, big_endian ? "utf-16be" : "utf-16le", replace);
  }
  bool own_utf8 = false;
  auto name = iconv_name(resolved, own_utf8);
  if (!name) return std::nullopt;
  if (!own_utf8 && ascii_compatible(*name) && all_ascii(data)) {
    if (open_converter(*name) == reinterpret_cast<iconv_t>(-1) && !open_icu(*name)) return std::nullopt;
    return std::string(data);
  }
  if (own_utf8) {
    if (unicode::is_valid_utf8(data)) return std::string(data);
    if (!replace) return std::nullopt;
    return utf8_replacing(data);
  }
  iconv_t cd = open_converter(*name);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (UConverter* icu = open_icu(*name)) return run_icu(icu, data, replace);
    return std::nullopt;
  }
  auto text = run_double_byte(cd, data, replace, double_byte_structure(*name));
  if (text && *name == kShiftJis) return fix_shift_jis_ascii(std::move(*text));
  return text;
}

// ---------------------------------------------------------------------------
// Labels and ladders.

struct Ladder {
  std::array<std::string_view, 6> labels;
  std::array<std::string_view, 3> chain;
};

constexpr std::array<Ladder, 5> kLadders = {{
    {{"gb2312", "gb_2312", "gb-2312", "gb_2312-80", "csgb2312", "cn-gb"}, {"gb2312", "gbk", "gb18030"}},
    {{"gbk"}, {"gbk", "gb18030"}},
    {{"big5", "big5-hkscs", "cn-big5"}, {"big5", "big5hkscs"}},
    {{"euc-kr", "euckr", "ksc5601", "ks_c_5601-1987", "iso-ir-149"}, {"euc-kr", "cp949"}},
    {{"shift_jis", "shift-jis", "sjis", "ms_kanji"}, {"shift_jis", "cp932"}},
}};

constexpr std::array<std::string_view, 11> kPlaceholders = {
    "", "x-unknown", "unknown-8bit", "unknown", "7bit", "8bit", "binary", "auto", "none", "default", "ascii"};

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Header words.

// White space as the header grammar sees it in raw text (8-bit bytes never
// count).
bool is_header_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
         (c >= 0x1C && c <= 0x1F);
}

bool has_8bit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Text outside encoded words: unchanged when pure ASCII, else the whole
// segment (ASCII included: a GBK trail byte may be ASCII) by the undeclared chain.
std::string decode_literal(std::string_view segment) {
  if (!has_8bit(segment)) return std::string(segment);
  return decode_undeclared(segment);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> decode_base64_strict(std::string_view payload) {
  std::string s(payload);
  while (s.size() % 4 != 0) s += '=';
  std::size_t data_end = s.size();
  while (data_end > 0 && s[data_end - 1] == '=') --data_end;
  if (s.size() - data_end > 2) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    int v = base64_value(s[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string decode_q(std::string_view payload) {
  std::string out;
  out.reserve(payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    char c = payload[i];
    const int hi = c == '=' && i + 2 < payload.size() ? unicode::ascii_hex_value(payload[i + 1]) : -1;
    const int lo = hi >= 0 ? unicode::ascii_hex_value(payload[i + 2]) : -1;
    if (c == '_') {
      out += ' ';
    } else if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> decode_word_payload(char encoding, std::string_view payload) {
  if (has_8bit(payload)) return std::nullopt;
  if (encoding == 'b' || encoding == 'B') return decode_base64_strict(payload);
  return decode_q(payload);
}

struct EncodedWord {
  std::size_t begin = 0, end = 0;
  std::string_view charset;
  char encoding = 0;
  std::string_view payload;
};

// "=?" charset "?" B|Q "?" payload "?=", charset and payload free of "?" and
// white space. The first one at or after `from`.
std::optional<EncodedWord> find_encoded_word(std::string_view s, std::size_t from) {
  auto plain = [](char c) { return c != '?' && !is_header_space(c); };
  for (std::size_t at = s.find("=?", from); at != std::string_view::npos; at = s.find("=?", at + 1)) {
    std::size_t i = at + 2;
    std::size_t cs = i;
    while (i < s.size() && plain(s[i])) ++i;
    if (i == cs || i + 2 >= s.size() || s[i] != '?') continue;
    char enc = s[i + 1];
    if (enc != 'b' && enc != 'B' && enc != 'q' && enc != 'Q') continue;
    if (s[i + 2] != '?') continue;
    std::size_t ps = i + 3;
    std::size_t j = ps;
    while (j < s.size() && plain(s[j])) ++j;
    if (s.compare(j, 2, "?=") != 0) continue;
    EncodedWord w;
    w.begin = at;
    w.end = j + 2;
    w.charset = s.substr(cs, i - cs);
    w.encoding = enc;
    w.payload = s.substr(ps, j - ps);
    return w;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// HTML text.

constexpr std::array<std::string_view, 40> kBlockTags = {
    "p",     "br",      "dd",      "dl",     "dt",     "h1",       "h2",      "h3",
    "h4",    "h5",      "h6",      "hr",     "li",     "ol",       "td",      "th",
    "tr",    "ul",      "div",     "nav",    "pre",    "body",     "form",    "html",
    "main",  "aside",   "table",   "tbody",  "tfoot",  "thead",    "figure",  "footer",
    "header", "address", "article", "caption", "section", "fieldset", "blockquote", "figcaption"};

constexpr std::array<std::string_view, 6> kSkipTags = {"head", "style", "title", "script", "noscript", "template"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Runs of spaces and tabs before a line feed go; three or more line feeds
// become two; white space at both ends goes. In place: neither step makes
// the text longer, and a large body is not copied.
void tidy_lines(std::string& text) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == '\t') {
      std::size_t j = i;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (j < text.size() && text[j] == '\n') {
        i = j;
        continue;
      }
      while (i < j) text[w++] = text[i++];
      continue;
    }
    text[w++] = text[i++];
  }
  text.resize(w);
  w = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      std::size_t j = i;
      while (j < text.size() && text[j] == '\n') ++j;
      for (std::size_t k = j - i >= 3 ? 2 : j - i; k > 0; --k) text[w++] = '\n';
      i = j;
      continue;
    }
    text[w++] = text[i++];
  }
  text.resize(w);
  unicode::python_trim_in_place(text);
}

std::string strip_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      std::size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        out += ' ';
        i = close + 1;
        continue;
      }
    }
    out += html[i++];
  }
  return out;
}

std::string html_to_text_tokens(std::string_view html) {
  std::string out;
  // A large document's text in one buffer the size of its markup (which the
  // text rarely exceeds): its pages are only taken as they are written, where
  // growth by doubling would hold the old and the new copy at once. Small
  // ones grow as usual, so a kept body holds no slack.
  if (html.size() >= (std::size_t{1} << 20)) out.reserve(html.size());
  int skip = 0;
  HtmlTokenizer tokenizer(html, {.decode_references = true, .browser_content_models = false});
  HtmlToken token;
  auto end_of = [&](const std::string& name) {
    if (among(kSkipTags, name) && skip > 0) --skip;
    if (among(kBlockTags, name)) out += '\n';
  };
  while (tokenizer.next(token)) {
    switch (token.kind) {
      case HtmlTokenKind::start_tag:
        if (among(kSkipTags, token.name)) ++skip;
        if (among(kBlockTags, token.name)) out += '\n';
        if (token.self_closing) end_of(token.name);
        break;
      case HtmlTokenKind::end_tag:
        end_of(token.name);
        break;
      case HtmlTokenKind::text:
        if (skip == 0) out += token.data;
        break;
      default:
        break;
    }
  }
  tidy_lines(out);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> normalize_charset(std::optional<std::string_view> label) {
  if (!label || label->empty()) return std::nullopt;
  std::string s = unicode::python_trim(*label);
  s = unicode::ascii_lower(strip_quotes(s));
  if (auto semi = s.find(';'); semi != std::string::npos) s.resize(semi);
  if (auto star = s.find('*'); star != std::string::npos) s.resize(star);
  s = unicode::python_trim(s);
  if (among(kPlaceholders, s)) return std::nullopt;
  // A ladder reads its own labels; every other label names its set.
  for (const auto& ladder : kLadders)
    if (std::find(ladder.labels.begin(), ladder.labels.end(), s) != ladder.labels.end()) return s;
  if (auto named = label_charset(s)) return std::string(*named);
  return s;
}

std::vector<std::string> charset_chain(std::string_view normalized) {
  std::vector<std::string> chain;
  for (const auto& ladder : kLadders) {
    if (std::find(ladder.labels.begin(), ladder.labels.end(), normalized) == ladder.labels.end()) continue;
    for (auto name : ladder.chain)
      if (!name.empty()) chain.emplace_back(name);
    break;
  }
  if (std::find(chain.begin(), chain.end(), normalized) == chain.end()) chain.emplace_back(normalized);
  return chain;
}

std::optional<std::string> decode_strict(std::string_view data, std::string_view charset) {
  return decode_one(data, charset, false);
}

std::optional<std::string> decode_replacing(std::string_view data, std::string_view charset) {
  return decode_one(data, charset, true);
}

bool charset_known(std::string_view charset) {
  const std::string resolved = resolve_charset(charset);
  if (resolved == kUtf16 || resolved == kUserDefined || resolved == kWindows1252 || resolved == kWindows1254)
    return true;
  bool own_utf8 = false;
  auto name = iconv_name(resolved, own_utf8);
  if (!name) return false;
  return own_utf8 || open_converter(*name) != reinterpret_cast<iconv_t>(-1) || open_icu(*name) != nullptr;
}

bool has_isolated_cjk(std::string_view text) {
  auto ascii_alnum = [](char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto ideograph = [](char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
  };
  std::u32string cps = unicode::to_u32(text);
  for (std::size_t i = 1; i + 1 < cps.size(); ++i)
    if (ideograph(cps[i]) && ascii_alnum(cps[i - 1]) && ascii_alnum(cps[i + 1])) return true;
  return false;
}

std::string decode_undeclared(std::string_view data) {
  if (unicode::is_valid_utf8(data)) return std::string(data);
  auto gb = decode_strict(data, "gb18030");
  auto cp = decode_strict(data, "cp1252");
  if (gb && !has_isolated_cjk(*gb)) return std::move(*gb);
  if (cp) return std::move(*cp);
  if (gb) return std::move(*gb);
  return *decode_strict(data, "latin-1");
}

std::string decode_bytes(std::string_view data, std::optional<std::string_view> label) {
  auto normalized = normalize_charset(label);
  if (!normalized) return decode_undeclared(data);
  auto chain = charset_chain(*normalized);
  for (const auto& name : chain)
    if (auto text = decode_strict(data, name)) return std::move(*text);
  for (const auto& name : chain)
    if (auto text = decode_replacing(data, name)) return std::move(*text);
  return decode_undeclared(data);
}

std::string decode_bytes(const Bytes& data, std::optional<std::string_view> label) {
  return decode_bytes(data.view(), label);
}

std::size_t replacement_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find(REPLACEMENT); at != std::string_view::npos;
       at = text.find(REPLACEMENT, at + REPLACEMENT.size()))
    ++n;
  return n;
}

bool needs_repair(std::string_view text) { return !text.empty() && replacement_count(text) > 0; }

bool needs_repair(const std::string& text) { return needs_repair(std::string_view(text)); }

bool needs_repair(const char* text) { return needs_repair(std::string_view(text)); }

bool needs_repair(const std::optional<std::string>& text) { return text && needs_repair(*text); }

std::string unfold_header(std::string_view raw) {
  std::string lf;
  lf.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      lf += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      lf += raw[i];
    }
  }
  std::string out;
  out.reserve(lf.size());
  for (std::size_t i = 0; i < lf.size(); ++i) {
    if (lf[i] == '\n' && i + 1 < lf.size() && (lf[i + 1] == ' ' || lf[i + 1] == '\t')) continue;
    out += lf[i];
  }
  return out;
}

std::string decode_header_value(std::string_view raw) {
  std::string value = unfold_header(raw);
  std::string_view s = value;
  std::string out;
  bool any_decoded = false;
  bool previous_decoded = false;
  // Senders split one character across adjacent words, so the bytes of a run
  // of words in one charset are converted together, not word by word.
  std::string run_bytes;
  std::string run_charset;  // ASCII lower-case label; empty: no run open
  std::string_view run_label;
  auto flush = [&] {
    if (run_charset.empty()) return;
    out += decode_bytes(run_bytes, run_label);
    run_bytes.clear();
    run_charset.clear();
  };
  std::size_t pos = 0;
  while (auto word = find_encoded_word(s, pos)) {
    std::string_view literal = s.substr(pos, word->begin - pos);
    bool blank = std::all_of(literal.begin(), literal.end(), is_header_space);
    bool joins_previous = previous_decoded && blank;
    auto payload = decode_word_payload(word->encoding, word->payload);
    if (payload && joins_previous && unicode::ascii_lower(word->charset) == run_charset) {
      run_bytes += *payload;
    } else {
      flush();
      if (!literal.empty() && !joins_previous) out += decode_literal(literal);
      if (payload) {
        run_bytes = std::move(*payload);
        run_charset = unicode::ascii_lower(word->charset);
        run_label = word->charset;
      } else {
        // Kept as written; read like literal text so raw 8-bit bytes in it
        // cannot leave invalid UTF-8 behind.
        out += decode_literal(s.substr(word->begin, word->end - word->begin));
      }
    }
    if (payload) any_decoded = true;
    previous_decoded = payload.has_value();
    pos = word->end;
  }
  flush();
  if (!any_decoded) return decode_literal(raw);
  out += decode_literal(s.substr(pos));
  return unicode::python_trim(out);
}

std::string html_to_text(std::string_view html) {
  try {
    return html_to_text_tokens(html);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return strip_tags(html);
  }
}

}  // namespace brevant::archive
