// Language lists: "jp, lt/cs=ISO-8859-2/be=qp , cn" parsed into entries and loaded in order.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "mta/i18n/mtai18n_internal.h"

namespace {

// Turns a language list string into at most eight entries and then loads them into the session.
// I18nParseLanguageList walks the text once with a moving pointer: it takes a name and hands the
// rest to parse_parameters, which finds each key and value and has apply_parameter store it and
// say where to continue. A bad parameter value is reported and dropped, while a bad name fails the
// whole list. I18nLoadList parses everything before it loads anything, so a malformed list leaves
// the session unchanged.
constexpr int kMaxEntries = 8;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_alnum(c) || c == '@' || c == '_'; }
bool is_value_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

const char* skip_blanks(const char* p) {
  while (is_blank(*p)) ++p;
  return p;
}

// The text is a slice of the list without its own terminator, so the lengths must agree first;
// otherwise "c" would match "cs".
bool equal_word(const char* text, std::size_t n, const char* word) {
  return std::strlen(word) == n && strncasecmp(text, word, n) == 0;
}

// Kind of a parameter key, -1 when unknown.
int key_kind(const char* key, std::size_t n) {
  static const struct {
    const char* key;
    int kind;
  } kKeys[] = {{"charset", 0},      {"cs", 0},          {"out", 0},        {"outbound", 0},
               {"bodyencode", 1},   {"body", 1},        {"be", 1},         {"headerencode", 2},
               {"header", 2},       {"head", 2},        {"he", 2},         {"countryCode", 3},
               {"countryID", 4},    {"languageID", 5},  {"gnSTRID", 6},    {"headercharset", 7},
               {"hc", 7},           {"macchar", 8},     {"mac", 8}};
  for (const auto& k : kKeys) {
    if (equal_word(key, n, k.key)) return k.kind;
  }
  return -1;
}

// An encoding word, 0 when unknown.
i32 encoding_word(const char* v, std::size_t n) {
  // Several spellings share one value from 1 to 4. Zero stays free because I18nLoadLanguage takes
  // a zero encoding as not given.
  static const struct {
    const char* word;
    i32 value;
  } kWords[] = {{"none", 1},   {"thru", 1},  {"noencoding", 1}, {"through", 1},
                {"no", 1},     {"base64", 2}, {"b64", 2},       {"quoted-printable", 3},
                {"qp", 3},     {"qprint", 3}, {"uu", 4},        {"uuencode", 4}};
  for (const auto& w : kWords) {
    if (equal_word(v, n, w.word)) return w.value;
  }
  return 0;
}

i32 leading_number(const char* v, std::size_t* digits) {
  i32 n = 0;
  std::size_t i = 0;
  for (; is_digit(v[i]); ++i) {
    // Stops adding once n has nine digits, so the result cannot overflow: 12345678901 gives
    // 123456789. The loop still counts all 11 digits, so the caller moves past the whole number.
    if (n < 100000000) n = n * 10 + (v[i] - '0');
  }
  *digits = i;
  return n;
}

// The field needs three bytes, two for the code and one for the terminator. Any other length or
// character leaves it as it was.
void set_two(char* field, const char* v, std::size_t n, const char* message) {
  if (n == 2 && is_alnum(v[0]) && is_alnum(v[1])) {
    field[0] = v[0];
    field[1] = v[1];
    field[2] = 0;
  } else {
    I18nPrint(message);
  }
}

// Applies one parameter; returns where parsing goes on.
const char* apply_parameter(MTAI18NLANGENTRY* e, int kind, const char* v, std::size_t n) {
  std::size_t digits = 0;
  switch (kind) {
    case 0:
    case 7:
      // Thirty characters and the terminator take 31 bytes of the field. A longer name is reported
      // and not stored, and parsing goes on after it.
      if (n > 30) {
        I18nPrint("too long charset name\n");
      } else {
        char* field = kind == 0 ? e->defaultCharset : e->headerCharset;
        std::memcpy(field, v, n);
        field[n] = 0;
      }
      break;
    case 1:
    case 2: {
      const i32 enc = encoding_word(v, n);
      if (enc == 0) {
        I18nPrint("invalid value specified\n");
      } else {
        (kind == 1 ? e->bodyEncoding : e->headerEncoding) = enc;
      }
      break;
    }
    case 3:
    case 6:
    case 8: {
      const i32 num = leading_number(v, &digits);
      (kind == 3 ? e->countryCode : kind == 6 ? e->gnSTRID : e->macCharset) = num;
      return v + digits;
    }
    case 4:
      set_two(e->countryID, v, n, "Language Parameter countryID invalid\n");
      break;
    case 5:
      set_two(e->languageID, v, n, "Language Parameter languageID invalid\n");
      break;
    default:
      I18nPrint("invalid parameter specified\n");
      break;
  }
  return v + n;
}

// The parameters after an entry's name, up to the character that ends the entry.
const char* parse_parameters(const char* p, MTAI18NLANGENTRY* e) {
  for (;;) {
    p = skip_blanks(p);
    if (*p != '/') return p;
    const char* q = skip_blanks(p + 1);
    const char* key = q;
    while (is_alpha(*q)) ++q;
    const std::size_t key_len = static_cast<std::size_t>(q - key);
    q = skip_blanks(q);
    // An incomplete parameter just ends the entry here. The caller then reads "jp/cs,cn" as a
    // plain jp followed by cn, but refuses "jp/=x", because the "=" gives an empty name.
    if (key_len == 0 || *q != '=') return q;
    q = skip_blanks(q + 1);
    const char* value = q;
    while (is_value_char(*q)) ++q;
    const std::size_t value_len = static_cast<std::size_t>(q - value);
    if (value_len == 0) return q;
    p = apply_parameter(e, key_kind(key, key_len), value, value_len);
  }
}

}  // namespace

// The entries array must have room for kMaxEntries elements. An empty list succeeds with a count
// of 0; after a failure the count covers only the entries finished before the bad one.
int I18nParseLanguageList(const char* list, MTAI18NLANGENTRY* entries, int* count) {
  *count = 0;
  const char* p = list;
  while (*p != 0) {
    p = skip_blanks(p);
    const char* name = p;
    while (is_name_char(*p)) ++p;
    const std::size_t n = static_cast<std::size_t>(p - name);
    // An unexpected character also ends up here, since it yields an empty name, as the second
    // comma of "jp,,cn" does.
    if (n == 0 || n >= 16) return MTAi18nE_InvChar;
    if (*count == kMaxEntries) return MTAi18nE_TooManyLangs;
    MTAI18NLANGENTRY& e = entries[*count];
    e = MTAI18NLANGENTRY{};
    std::memcpy(e.name, name, n);
    e.name[n] = 0;
    p = parse_parameters(p, &e);
    if (*p == ',') ++p;
    ++*count;
  }
  return MTAi18nE_Success;
}

int I18nLoadList(MTAI18NSESSION* session, const char* list, bool skip_missing) {
  MTAI18NLANGENTRY entries[kMaxEntries];
  int count = 0;
  int rc = I18nParseLanguageList(list, entries, &count);
  if (rc != MTAi18nE_Success) return rc;
  for (int i = 0; i < count; ++i) {
    MTAI18NLANGENTRY& e = entries[i];
    // Codes load lower-cased, so "JP" is the loaded "jp".
    if (e.name[0] != '@') {
      for (char* c = e.name; *c != 0; ++c) {
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
      }
    }
    QBOOL loaded = FALSE;
    I18nIsLanguageLoaded(session, e.name, &loaded);
    // A code that a slot already holds is skipped together with its parameters, so in
    // "jp,jp/be=qp" the second entry changes nothing once jp is loaded.
    if (loaded) continue;
    rc = I18nLoadLanguage(session, &e);
    if (rc == MTAi18nE_DLLOpen && skip_missing) continue;
    if (rc != MTAi18nE_Success) return rc;
  }
  return MTAi18nE_Success;
}

// Strict form: a plug-in library that cannot be opened ends the list with MTAi18nE_DLLOpen.
int I18nLoadListedLibraries(MTAI18NSESSION* session, const char* list) {
  return I18nLoadList(session, list, false);
}
