// The fixture language of rtc.h: a line lexer, the directives, and the program.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/charset/qmcs.h"
#include "platform/richtext/richtext.h"
#include "tools/rtc/rtc.h"

namespace {

// One piece of a source line, as Lex cuts it and Line looks it up. font=12 gives the key font and
// the value 12; a piece without = has an empty key. The quotes themselves are stripped from value,
// so quoted is the only sign that escapes remain to be read and that the piece may serve as a
// text.
struct Token {
  std::string key;    // before '=', empty for a positional token
  std::string value;  // a bare word, or a string's source text (escapes not yet read)
  bool quoted = false;
};

// A failure in the line being compiled; the message gets the line number in front.
struct Problem {
  std::string what;
};

// Leaves the directive by exception, so code after a failed test can rely on the tested condition
// and the helpers need no error return. RtcCompile catches it.
[[noreturn]] void Fail(const std::string& what) { throw Problem{what}; }

// Goes through the line once, with i at the next unread character. A # opens a comment only where
// a token could start or straight after a closing quote; inside a bare word or value it is an
// ordinary character, so file=a#b keeps a#b whole.
std::vector<Token> Lex(const std::string& line) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  // Expects i on the opening quote and leaves it just past the closing one. It serves strings that
  // stand alone and strings after key=.
  auto string_at = [&](Token* t) {
    std::size_t j = i + 1;
    while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
    // A backslash steps over two characters, so an escaped quote does not end the string. When the
    // backslash is the last character of the line that step carries j beyond the end, hence >= and
    // not ==.
    if (j >= line.size()) Fail("string without its closing quote");
    t->value = line.substr(i + 1, j - i - 1);
    t->quoted = true;
    i = j + 1;
  };
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      break;
    } else {
      Token t;
      if (c == '"') {
        string_at(&t);
      } else {
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '=' &&
               line[j] != '"' && line[j] != '\r')
          ++j;
        const std::string word = line.substr(i, j - i);
        i = j;
        // What stopped the word decides its role: = makes it a key, anything else leaves it a
        // positional token.
        if (i < line.size() && line[i] == '=') {
          t.key = word;
          ++i;
          if (i < line.size() && line[i] == '"') {
            string_at(&t);
          } else {
            // Unlike the word before it, a bare value does not stop at =, so a=b=c gives the key a
            // and the value b=c.
            std::size_t k = i;
            while (k < line.size() && line[k] != ' ' && line[k] != '\t' && line[k] != '\r') ++k;
            t.value = line.substr(i, k - i);
            i = k;
          }
        } else {
          t.value = word;
        }
      }
      // Tokens may not touch: "a""b" or x"a" stops here and is not taken for two arguments.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
          line[i] != '#') {
        Fail("a blank must separate \"" + line.substr(0, i) + "\" from what follows");
      }
      tokens.push_back(t);
    }
  }
  return tokens;
}

// Gives 0 to 15, or -1 for any other character, which the callers test by sign.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A string's bytes: UTF-8 runs written as QMCS (or left as they are), escapes as given.
std::string Unquote(const std::string& s, bool qmcs) {
  // run gathers plain characters still to be converted, out the finished bytes.
  std::string out, run;
  // Converts what has gathered in run as a whole, so the bytes of a multi-byte character reach the
  // conversion together. A conversion that reports losses is refused just like one that fails. An
  // empty run is a no-op, which lets two escapes stand side by side.
  auto flush = [&] {
    if (run.empty()) return;
    std::string q;
    u32 losses = 0;
    if (!qmcs) {
      q = run;
    } else if (QMCSFromUTF8(run.data(), static_cast<u32>(run.size()), QMCSScript::Default, &q,
                            &losses) != NOERROR ||
               losses != 0) {
      Fail("text is not UTF-8: \"" + run + "\"");
    }
    out += q;
    run.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      run += s[i];
      continue;
    }
    // Pending text must go out before the escape's own byte: this keeps the order and keeps \xHH
    // out of the conversion. In "ab\x80" the run ab is converted first, then the byte 80 is
    // appended as it is.
    flush();
    if (++i >= s.size()) Fail("a string ends in a lone backslash");
    switch (s[i]) {
      case '0':
        out += '\0';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        // Each index is tested before its digit is read, so an escape cut short by the string's
        // end gives -1. \x41 appends the byte 0x41 (4 * 16 + 1), and i then moves over both
        // digits.
        const int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) Fail("\\x needs two hexadecimal digits");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        Fail(std::string("unknown escape \\") + s[i]);
    }
  }
  flush();
  return out;
}

// Pairs up digits, with blanks, commas and colons ignored wherever they stand: "01 0A:ff" gives 01
// 0A FF. Empty text gives no bytes and is no error. what names the field in messages.
std::vector<u8> HexBytes(const std::string& text, const std::string& what) {
  std::vector<u8> bytes;
  // The first digit of the pair being read, or -1 between pairs; a digit still held at the end
  // means an odd count.
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ':') continue;
    const int d = HexDigit(c);
    if (d < 0) Fail(what + ": \"" + text + "\" is not hexadecimal bytes");
    if (hi < 0) {
      hi = d;
    } else {
      bytes.push_back(static_cast<u8>(hi * 16 + d));
      hi = -1;
    }
  }
  if (hi >= 0) Fail(what + ": an odd number of hexadecimal digits");
  return bytes;
}

// The fields of one line, each to be used once; what is left over is an error.
class Line {
 public:
  // Indexes the keyed tokens by position. Counting starts at 1 because token 0 is the directive's
  // word; the caller has to make sure that it exists. A repeated key is refused here, since the
  // map could hold only one of the two values.
  explicit Line(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
    for (std::size_t i = 1; i < tokens_.size(); ++i) {
      if (tokens_[i].key.empty()) continue;
      if (!keys_.emplace(tokens_[i].key, i).second) Fail(tokens_[i].key + "= given twice");
    }
  }
  const std::string& word() const { return tokens_[0].value; }
  // Only asks: the key does not count as used, so a directive that tests for it must still read it
  // or done() will reject it.
  bool has(const char* key) const { return keys_.count(key) != 0; }
  // Reads a field and marks it used. max is the largest value the destination can hold, so the
  // narrowing casts in the directives lose nothing. The fallback is returned without being held
  // against max.
  u32 number(const char* key, u32 max, u32 fallback = 0) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return fallback;
    used_.insert(key);
    return Parse(tokens_[it->second].value, key, max);
  }
  u32 required(const char* key, u32 max) {
    if (!has(key)) Fail(word() + " needs " + key + "=");
    return number(key, max);
  }
  // Escapes are read, and the conversion to QMCS applied, only in a quoted value; a bare word is
  // returned exactly as written. An absent key gives an empty string, the same as an empty value,
  // so callers that must tell them apart ask has() first.
  std::string text(const char* key, bool qmcs) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return {};
    used_.insert(key);
    const Token& t = tokens_[it->second];
    return t.quoted ? Unquote(t.value, qmcs) : t.value;
  }
  // Quoted or not, the value comes back without escape handling, for callers that split it at
  // commas themselves.
  std::string raw(const char* key) {  // the value as written (lists, hex)
    auto it = keys_.find(key);
    if (it == keys_.end()) return {};
    used_.insert(key);
    return tokens_[it->second].value;
  }
  // Positional tokens after the word: strings (texts) and bare words.
  std::vector<const Token*> positional() {
    // The pointers lead into tokens_ and hold as long as this Line does.
    std::vector<const Token*> out;
    for (std::size_t i = 1; i < tokens_.size(); ++i)
      if (tokens_[i].key.empty()) out.push_back(&tokens_[i]);
    // Set even when there are none: the caller has now taken charge of judging the positional
    // tokens, and done() no longer complains about them.
    positional_used_ = true;
    return out;
  }
  std::vector<std::string> strings(bool qmcs) {
    std::vector<std::string> out;
    for (const Token* t : positional()) {
      if (!t->quoted) Fail("\"" + t->value + "\" should be a quoted text");
      out.push_back(Unquote(t->value, qmcs));
    }
    return out;
  }
  // Has to come after the directive has read all its fields, as whatever is not marked used by
  // then is reported. The directives call it before they write their record, so a mistyped key
  // fails the line instead of being silently ignored.
  void done() const {
    for (const auto& [key, index] : keys_)
      if (used_.count(key) == 0) Fail(word() + " takes no " + key + "=");
    if (!positional_used_) {
      for (std::size_t i = 1; i < tokens_.size(); ++i)
        if (tokens_[i].key.empty()) Fail(word() + " takes no \"" + tokens_[i].value + "\"");
    }
  }
  // The sign is refused up front because strtoull would accept "-1" and wrap it to a huge value.
  // Base 0 is what lets 0x numbers through beside decimal ones.
  static u32 Parse(const std::string& v, const std::string& what, u32 max) {
    if (v.empty() || v[0] == '-' || v[0] == '+') Fail(what + "=" + v + " is not a number");
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise fail a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    // Trailing characters count as an error, so 12pt is no number and is not read as 12.
    if (*end != 0 || errno == ERANGE) Fail(what + "=" + v + " is not a number");
    if (n > max) Fail(what + "=" + v + " is larger than " + std::to_string(max));
    return static_cast<u32>(n);
  }

 private:
  std::vector<Token> tokens_;
  std::map<std::string, std::size_t> keys_;
  std::set<std::string> used_;
  bool positional_used_ = false;
};

// --- Directives -----------------------------------------------------------------------

struct Compiler {
  // Collects the output of all directives in source order; RtcCompile takes its bytes once every
  // line has succeeded.
  RTWRITER w;
  std::string base_dir;

  // Turns a writer's refusal into an error on the current source line; what names the thing being
  // written.
  void Check(RTSTATUS st, const std::string& what) {
    if (st != RT_OK) Fail(what + " cannot be written (status " + std::to_string(st) + ")");
  }
  // Appends past the record writers, so nothing is checked, framed or padded here.
  void Raw(const std::vector<u8>& bytes) {
    w.bytes.insert(w.bytes.end(), bytes.begin(), bytes.end());
  }

  // Either the whole font word or its parts. With font= given the parts are never read, so a line
  // with both font= and size= fails in done(). Without it each absent part takes its default, 10
  // for the size.
  u32 Font(Line& l) {
    if (l.has("font")) return l.number("font", 0xFFFFFFFF);
    return RTFontWord(static_cast<u8>(l.number("face", 255, RT_FACE_DEFAULT)),
                      static_cast<u8>(l.number("attr", 255)),
                      static_cast<u8>(l.number("colour", 255)),
                      static_cast<u8>(l.number("size", 255, 10)));
  }

  void Def(Line& l) {
    RTPARADEF d;
    d.id = static_cast<u16>(l.required("id", 0xFFFF));
    d.alignment = static_cast<u16>(l.number("align", 0xFFFF));
    d.left_margin = static_cast<u16>(l.number("left", 0xFFFF));
    d.first_line_margin = static_cast<u16>(l.number("first", 0xFFFF));
    d.line_spacing = static_cast<u16>(l.number("spacing", 0xFFFF));
    d.spacing_carried = static_cast<u16>(l.number("carried", 0xFFFF));
    d.spacing_before = static_cast<u16>(l.number("before", 0xFFFF));
    d.flags = static_cast<u16>(l.number("flags", 0xFFFF));
    const std::string tabs = l.raw("tabs");
    // An absent or empty tabs= leaves the stream empty, so the loop body does not run and no tab
    // stops are added.
    std::stringstream list(tabs);
    for (std::string t; std::getline(list, t, ',');) {
      // Tested before the store, so that a 21st stop fails and does not write past the array.
      if (d.tab_count == RT_TABS_MAX) Fail("a definition holds at most 20 tab stops");
      // Parse takes no signs, so the minus is removed first and put back after the check. The
      // limits differ because an i16 reaches from -32768 to 32767: -720 is parsed as 720 against
      // 32768, then stored as -720.
      const bool negative = !t.empty() && t[0] == '-';
      const u32 v = Line::Parse(negative ? t.substr(1) : t, "tabs", negative ? 32768 : 32767);
      d.tabs[d.tab_count++] =
          static_cast<i16>(negative ? -static_cast<i32>(v) : static_cast<i32>(v));
    }
    l.done();
    Check(RTWriteParaDef(&w, d), "the definition");
  }

  void Text(Line& l) {
    const u32 font = Font(l);
    std::string text;
    // Several strings on one line make a single run, joined with nothing between them.
    for (const std::string& s : l.strings(true)) text += s;
    l.done();
    Check(RTWriteText(&w, font, text.data(), static_cast<u32>(text.size())), "the text run");
  }

  void Choice(Line& l) {
    const u32 font = Font(l);
    const u16 flags = static_cast<u16>(l.number("flags", 0xFFFF));
    // The states are left unconverted, and each byte of them is one state: states="10" calls for
    // exactly two labels.
    const std::string states = l.text("states", false);
    const std::vector<std::string> labels = l.strings(true);
    l.done();
    if (labels.size() != states.size()) Fail("choice needs one label per state character");
    std::vector<RTPIECE> pieces;
    // The pieces only point into labels, which must therefore stay alive and unchanged until the
    // record is written.
    for (const std::string& s : labels) pieces.push_back({s.data(), static_cast<u32>(s.size())});
    Check(RTWriteChoiceList(&w, font, flags, states.data(), static_cast<u16>(states.size()),
                            pieces.data()),
          "the choice list");
  }

  void Link(Line& l) {
    const u16 kind = static_cast<u16>(l.number("kind", 0xFFFF));
    std::string text;
    for (const std::string& s : l.strings(true)) text += s;
    l.done();
    Check(RTWriteLinkText(&w, kind, text.data(), static_cast<u32>(text.size())), "the link");
  }

  void Mark(Line& l) {
    const std::vector<const Token*> p = l.positional();
    // Called before the word is judged, so a stray key= is reported ahead of a wrong marker name.
    l.done();
    const std::string what = p.size() == 1 ? p[0]->value : "";
    const u16 sig = what == "object"   ? RT_OBJECT_MARK
                    : what == "action" ? RT_ACTION_MARK
                    : what == "link"   ? RT_LINK_MARK
                                       : 0;
    if (sig == 0) Fail("mark takes one of object, action, link");
    Check(RTWriteRecord(&w, sig, nullptr, 0), "the marker");
  }

  // Serves both region and attach, which differ in their signature and in kind=: a region must
  // state it, an attachment gets 0 without it.
  void Region(Line& l, u16 sig) {
    const u16 kind =
        static_cast<u16>(sig == RT_REGION ? l.required("kind", 0xFFFF) : l.number("kind", 0xFFFF));
    const u32 options = l.number("options", 0xFFFFFFFF);
    std::vector<std::string> texts;
    // If either key is present both texts are written, the missing one as an empty string, so the
    // name stays in second place.
    if (l.has("file") || l.has("name")) {
      texts = {l.text("file", true), l.text("name", true)};
    }
    for (const std::string& s : l.strings(true)) texts.push_back(s);
    l.done();
    std::string data;
    // Every text ends in its own NUL, the last one too: file=a.txt name=b gives 6 + 2 = 8 bytes.
    for (const std::string& s : texts) data += s + '\0';
    Check(RTWriteRegion(&w, sig, kind, options, data.data(), static_cast<u32>(data.size())),
          sig == RT_REGION ? "the region" : "the attachment");
  }

  void Table(Line& l) {
    RTTABLE t;
    t.left = static_cast<u16>(l.number("left", 0xFFFF));
    t.h_spacing = static_cast<u16>(l.number("hspace", 0xFFFF));
    t.v_spacing = static_cast<u16>(l.number("vspace", 0xFFFF));
    t.alt_h_spacing = static_cast<u16>(l.number("althspace", 0xFFFF));
    t.alt_v_spacing = static_cast<u16>(l.number("altvspace", 0xFFFF));
    t.flags = static_cast<u16>(l.number("flags", 0xFFFF));
    l.done();
    Check(RTWriteTableBegin(&w, t), "the table");
  }

  void Cell(Line& l) {
    RTCELL c;
    c.row = static_cast<u8>(l.required("row", 255));
    c.column = static_cast<u8>(l.required("col", 255));
    c.left = static_cast<u16>(l.required("left", 0xFFFF));
    c.right = static_cast<u16>(l.required("right", 0xFFFF));
    c.fixed_width = static_cast<u16>(l.number("width", 0xFFFF));
    c.borders = static_cast<u16>(l.number("borders", 0xFFFF));
    l.done();
    Check(RTWriteCell(&w, c), "the cell");
  }

  void Item(Line& l) {
    const u16 id = static_cast<u16>(l.required("id", 0xFFFF));
    u8 flags = static_cast<u8>(l.number("flags", 255));
    const bool has_extra = l.has("extra");
    const u32 extra = l.number("extra", 0xFFFFFFFF);
    // The flag follows from extra= being written at all, not from its value, so extra=0 still
    // marks the record as having the field.
    if (has_extra) flags |= RT_ITEM_HAS_EXTRA;
    const std::vector<std::string> s = l.strings(true);
    l.done();
    if (s.size() != 1) Fail("item takes one marker text");
    // One byte of the text area is kept free, hence >= and not >. The length is that of the
    // converted text, not of the source.
    if (s[0].size() >= RT_ITEM_TEXT_SIZE) Fail("an item marker holds at most 35 bytes");
    Check(RTWriteItem(&w, id, s[0].data(), static_cast<u32>(s[0].size()), flags, extra),
          "the item record");
  }

  // An absolute path is used as it stands; any other is taken from base_dir, so the result does
  // not depend on the directory rtc is started in when the source is named by a full path.
  std::vector<u8> FileBytes(const std::string& file) {
    const std::string path = !file.empty() && file[0] == '/' ? file : base_dir + "/" + file;
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  void Picture(Line& l) {
    const std::vector<const Token*> p = l.positional();
    // The quoted string "small" is not the keyword; it falls to the count test below and is
    // refused.
    const bool small = p.size() == 1 && p[0]->value == "small" && !p[0]->quoted;
    if (p.size() > (small ? 1u : 0u)) Fail("picture takes only the word small");
    std::vector<u8> data;
    // Equal answers mean both or neither were given, and exactly one is wanted.
    if (l.has("file") == l.has("hex")) Fail("picture needs file= or hex=");
    if (l.has("file"))
      data = FileBytes(l.text("file", false));
    else
      data = HexBytes(l.text("hex", false), "hex");
    l.done();
    Check(RTWritePicture(&w, small ? RT_PICTURE_SMALL : RT_PICTURE, data.data(),
                         static_cast<u32>(data.size())),
          "the picture");
  }

  // Builds a complete bitmap from readable rows: each row is checked for length and compressed
  // into data, and the header, one segment and the optional colour table are written once
  // everything has been found to agree.
  void Bitmap(Line& l) {
    const std::vector<const Token*> p = l.positional();
    unsigned width = 0, height = 0;
    char tail = 0;
    // The %c is there to catch leftovers: 16x8 converts two values and passes, 16x8z converts
    // three and fails. A zero size or one beyond 16 bits is refused before the casts.
    if (p.size() != 1 || std::sscanf(p[0]->value.c_str(), "%ux%u%c", &width, &height, &tail) != 2 ||
        width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF) {
      Fail("bitmap needs its size as WIDTHxHEIGHT");
    }
    RTBITMAP b;
    b.width = static_cast<u16>(width);
    b.height = static_cast<u16>(height);
    b.bits_per_pixel = static_cast<u16>(l.required("bpp", 16));
    b.bits_per_sample = b.bits_per_pixel;
    // All rows go into the one segment written below, so the header has to announce exactly one.
    b.segments = 1;
    std::vector<u8> colours;
    std::stringstream clist(l.raw("colours"));
    for (std::string c; std::getline(clist, c, ',');) {
      const std::vector<u8> rgb = HexBytes(c, "colours");
      if (rgb.size() != 3) Fail("a colour is RRGGBB");
      colours.insert(colours.end(), rgb.begin(), rgb.end());
    }
    // Three bytes a colour: FF0000,00FF00 gives 6 bytes and thus 2 colours.
    b.colours = static_cast<u16>(colours.size() / 3);
    const u32 row_bytes = RTRowBytes(b.width, b.bits_per_pixel);
    // The unit handed to the row compressor, in bytes: 2 for pixels of more than 8 bits, else 1.
    const u32 unit = b.bits_per_pixel > 8 ? 2 : 1;
    std::vector<u8> data;
    u32 rows = 0;
    std::stringstream rlist(l.raw("rows"));
    for (std::string r; std::getline(rlist, r, ',');) {
      const std::vector<u8> row = HexBytes(r, "rows");
      // The length must match before compression, as RTCompressRow is told row_bytes and not the
      // row's own size. The message counts rows from 1.
      if (row.size() != row_bytes) {
        Fail("row " + std::to_string(rows + 1) + " has " + std::to_string(row.size()) +
             " bytes, a row of this bitmap " + std::to_string(row_bytes));
      }
      Check(RTCompressRow(row.data(), row_bytes, unit, &data), "the row");
      ++rows;
    }
    l.done();
    // The height is stated in the header and again as the segment's line count, so both would be
    // wrong if rows were missing or left over.
    if (rows != b.height)
      Fail("bitmap has " + std::to_string(rows) + " rows for its height " +
           std::to_string(b.height));
    Check(RTWriteBitmap(&w, b), "the bitmap header");
    Check(RTWriteSegment(&w, b.height, data.data(), static_cast<u32>(data.size())), "the segment");
    if (b.colours > 0) Check(RTWriteColours(&w, colours.data(), b.colours), "the colour table");
  }

  // Writes the header alone with whatever counts are given; unlike Bitmap it compares nothing with
  // the segments and tables that follow.
  void BitmapHeader(Line& l) {
    RTBITMAP b;
    b.width = static_cast<u16>(l.required("width", 0xFFFF));
    b.height = static_cast<u16>(l.required("height", 0xFFFF));
    b.bits_per_pixel = static_cast<u16>(l.required("bpp", 0xFFFF));
    b.samples_per_pixel = static_cast<u16>(l.number("samples", 0xFFFF, 1));
    // Without bits= a sample is as wide as the pixel, which fits the default of one sample a
    // pixel.
    b.bits_per_sample = static_cast<u16>(l.number("bits", 0xFFFF, b.bits_per_pixel));
    b.segments = static_cast<u16>(l.number("segments", 0xFFFF));
    b.colours = static_cast<u16>(l.number("colours", 0xFFFF));
    b.patterns = static_cast<u16>(l.number("patterns", 0xFFFF));
    l.done();
    Check(RTWriteBitmap(&w, b), "the bitmap header");
  }

  void Segment(Line& l) {
    const u16 lines = static_cast<u16>(l.required("lines", 0xFFFF));
    const std::vector<u8> data = HexBytes(l.text("hex", false), "hex");
    l.done();
    Check(RTWriteSegment(&w, lines, data.data(), static_cast<u32>(data.size())), "the segment");
  }

  // Colour and pattern tables differ only in the signature and in the name used for errors; the
  // bytes go in as given, with no check of their count.
  void Table98(Line& l, u16 sig) {
    const std::vector<u8> data = HexBytes(l.text("hex", false), "hex");
    l.done();
    Check(RTWriteRecord(&w, sig, data.data(), static_cast<u32>(data.size())),
          sig == RT_BITMAP_COLOURS ? "the colour table" : "the pattern table");
  }

  void Record(Line& l) {
    const u16 sig = static_cast<u16>(l.required("sig", 0xFFFF));
    const std::string form = l.text("form", false);
    const std::vector<u8> body = HexBytes(l.text("hex", false), "hex");
    l.done();
    // Without form= the record writer does the framing from the signature; the rest of the method
    // is for a forced form.
    if (form.empty()) {
      Check(RTWriteRecord(&w, sig, body.data(), static_cast<u32>(body.size())), "the record");
      return;
    }
    // A form asked for: framed by hand, as a fixture of what readers must cope with.
    const u32 header = form == "byte" ? 2 : form == "word" ? 4 : form == "long" ? 6 : 0;
    if (header == 0) Fail("form is byte, word or long");
    // The length counts the header as well as the body: 3 body bytes in the word form make 4 + 3 =
    // 7.
    const std::uint64_t length = header + body.size();
    // Each form has its own signature range and length limit. A byte or long signature must fit
    // one byte; a word signature has FF as its high byte, which is the second byte written below.
    if ((header == 2 && (sig > 0xFF || length > RT_BYTE_FORM_MAX)) ||
        (header == 4 && (sig < 0xFF00 || length > RT_WORD_FORM_MAX)) ||
        (header == 6 && sig > 0xFF)) {
      Fail("this signature and length cannot be framed in the " + form + " form");
    }
    // Zero filled, so the long form's bytes need no separate clearing. The signature's low byte
    // comes first; the second byte is the length in the byte form and the signature's high byte in
    // the others, 0 for long.
    std::vector<u8> rec(header, 0);
    rec[0] = static_cast<u8>(sig);
    if (header == 2)
      rec[1] = static_cast<u8>(length);
    else
      rec[1] = static_cast<u8>(sig >> 8);
    // The bytes after the signature hold the length, lowest byte first: two in the word form, four
    // in the long form. A length of 300 (0x012C) is written 2C 01 in the word form.
    for (u32 k = 0; header > 2 && k < header - 2; ++k)
      rec[2 + k] = static_cast<u8>(length >> (8 * k));
    rec.insert(rec.end(), body.begin(), body.end());
    // Pads the record to an even size without counting the pad in the length. sig=0xFF91 form=word
    // with 3 body bytes gives 91 FF 07 00, the body and one zero, 8 bytes for a length of 7.
    if (length & 1) rec.push_back(0);
    Raw(rec);
  }

  // Picks the handler by the line's first word. A new branch must end its reading with done(),
  // here or in its handler, or unknown fields on its lines would pass unnoticed.
  void Directive(Line& l) {
    const std::string& word = l.word();
    if (word == "para") {
      l.done();
      Check(RTWriteParagraph(&w), "the paragraph");
    } else if (word == "ref") {
      const u16 id = static_cast<u16>(l.required("id", 0xFFFF));
      l.done();
      Check(RTWriteParaDefRef(&w, id), "the reference");
    } else if (word == "def")
      Def(l);
    else if (word == "text")
      Text(l);
    else if (word == "choice")
      Choice(l);
    else if (word == "link")
      Link(l);
    else if (word == "mark")
      Mark(l);
    else if (word == "region")
      Region(l, RT_REGION);
    else if (word == "attach")
      Region(l, RT_ATTACHMENT);
    else if (word == "table")
      Table(l);
    else if (word == "cell")
      Cell(l);
    else if (word == "item")
      Item(l);
    else if (word == "picture")
      Picture(l);
    else if (word == "bitmap")
      Bitmap(l);
    else if (word == "bitmap-header")
      BitmapHeader(l);
    else if (word == "segment")
      Segment(l);
    else if (word == "colours")
      Table98(l, RT_BITMAP_COLOURS);
    else if (word == "patterns")
      Table98(l, RT_BITMAP_PATTERNS);
    else if (word == "record")
      Record(l);
    else if (word == "raw") {
      const std::vector<u8> b = HexBytes(l.text("hex", false), "hex");
      l.done();
      Raw(b);
    } else if (word == "type-word") {
      l.done();
      Raw({0x01, 0x00});
    } else if (word == "end-region" || word == "end-attach" || word == "end-table" ||
               word == "pictures-off" || word == "pictures-on") {
      l.done();
      const u16 sig = word == "end-region"     ? RT_REGION_END
                      : word == "end-attach"   ? RT_ATTACHMENT_END
                      : word == "end-table"    ? RT_TABLE_END
                      : word == "pictures-off" ? RT_NO_PICTURES
                                               : RT_PICTURES;
      Check(RTWriteRecord(&w, sig, nullptr, 0), word);
    } else
      Fail("unknown word \"" + word + "\"");
  }
};

}  // namespace

// Runs each line through Lex, Line and Compiler in turn and stops at the first line that fails.
// Lines are independent: apart from the bytes written so far nothing carries over, so an unclosed
// region or table is not detected here.
bool RtcCompile(const std::string& source, const std::string& name, const std::string& base_dir,
                std::vector<u8>* out, std::string* error) {
  // Emptied at the start and filled only after the last line, so bytes from an earlier call or a
  // half-finished compilation never reach the caller.
  out->clear();
  Compiler c;
  // FileBytes puts a / after the base, so an empty one would turn a relative path into an absolute
  // one.
  c.base_dir = base_dir.empty() ? "." : base_dir;
  std::stringstream lines(source);
  u32 number = 0;
  for (std::string text; std::getline(lines, text);) {
    // Counted before anything can skip or fail, so blank and comment lines are included and the
    // messages match an editor's numbering.
    ++number;
    try {
      std::vector<Token> tokens = Lex(text);
      if (tokens.empty()) continue;
      // Must precede the Line, which takes token 0 for the word without looking at its key: font=1
      // or "text" at the start of a line is stopped here.
      if (!tokens[0].key.empty() || tokens[0].quoted) Fail("a line starts with its word");
      Line line(std::move(tokens));
      c.Directive(line);
    } catch (const Problem& p) {
      *error = name + ":" + std::to_string(number) + ": " + p.what;
      return false;
    } catch (const std::bad_alloc&) {
      *error = name + ":" + std::to_string(number) + ": out of memory";
      return false;
    }
  }
  *out = std::move(c.w.bytes);
  return true;
}

// Reads the whole source and compiles it in memory before touching the output. Exit code 2 is kept
// for the command line; input, compile and output errors all give 1.
int RtcMain(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rtc IN.txt OUT.rt\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "rtc: cannot read %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::stringstream source;
  source << in.rdbuf();
  const std::string in_name = argv[1];
  const std::size_t slash = in_name.rfind('/');
  const std::string base = slash == std::string::npos ? "." : in_name.substr(0, slash);
  std::vector<u8> bytes;
  std::string error;
  if (!RtcCompile(source.str(), in_name, base, &bytes, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Opened, and thereby emptied, only after the compilation has succeeded, so bad input leaves an
  // existing output file as it was.
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closed before the test because buffered bytes may be written only now; a failure in that last
  // write, as on a full disk, then shows in the stream state.
  out.close();
  if (!out) {
    std::fprintf(stderr, "rtc: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
