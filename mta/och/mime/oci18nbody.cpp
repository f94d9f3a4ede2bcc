// Text parts in the charsets the language library chooses: each rendered text part is divided
// into runs of one charset, and every run becomes a text part of its own, translated from QMCS
// into its charset and sent with the body encoding its language asks for. A text the engine
// left in a file is read whole and divided the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "mta/ch/ch.h"
#include "mta/och/mime/ocmime.h"
#include "mta/runtime/smls.h"

namespace {

constexpr u16 kI18nTag = 14189;

// The longest run one text part of a body encoding may hold, 0 for no limit.
i32 longest_run(i32 body_encoding) {
  switch (body_encoding) {
    case MTAI18N_BODY_BASE64: return 32768;
    case MTAI18N_BODY_QP: return 14336;
    case MTAI18N_BODY_UUENCODE: return 20480;
    default: return 0;
  }
}

bool is_us_ascii(const MTAI18NCHARSET& c) { return c.platformCharsetId == MTAI18N_CS_US_ASCII; }

bool same_charset(const MTAI18NCHARSET& a, const MTAI18NCHARSET& b) {
  return a.platformCharsetId == b.platformCharsetId && strcasecmp(a.name, b.name) == 0;
}

// Later steps rely on this test: part_text reads entry->data and alloc_fragment_part reads
// entry->style with no null check of their own.
bool text_part(const OCBodyPart* n) {
  return n->header.type == OC_STR_TEXT && n->entry != nullptr && n->entry->data != nullptr &&
         (n->entry->data->kind == CVS_DATA_MEMORY || n->entry->data->kind == CVS_DATA_FILE) &&
         n->entry->style != nullptr;
}

// The whole text of a text part: in memory as it is, from its file into *held.
QSTATUS part_text(OCMimeMsg* msg, const OCBodyPart* n, std::string* held, const char** text,
                  u32* length) {
  const CVSTextDescriptor* data = n->entry->data;
  // For a text in memory the result points into the node's own entry and *held stays empty, so the
  // node must outlive the use of *text. For a file, data holds the path and it is *held that must
  // live on.
  if (data->kind == CVS_DATA_MEMORY) {
    *text = reinterpret_cast<const char*>(data->data);
    *length = data->length;
    return NOERROR;
  }
  const char* path = reinterpret_cast<const char*>(data->data);
  std::FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (f == nullptr) return CHLogError(msg->host->ctx, OC_ERR_GENERAL_FILE, "OCFileOpen", __LINE__, __FILE__) | OC_MSG_FAILURE;
  char buf[16384];
  std::size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) held->append(buf, got);
  // The error flag is read before fclose, after which the stream can no longer be asked. A size
  // over INT32_MAX is refused below because fragment offsets and lengths are i32.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || held->size() > INT32_MAX)
    return CHLogError(msg->host->ctx, OC_ERR_GENERAL_FILE, "OCFileRead", __LINE__, __FILE__) | OC_MSG_FAILURE;
  *text = held->data();
  *length = static_cast<u32>(held->size());
  return NOERROR;
}

// A text part of its own for one translated run: a copy of the node with its own entry.
QSTATUS alloc_fragment_part(const OCBodyPart* node, const char* text, u32 length,
                            OCBodyPart** out) {
  *out = nullptr;
  CVSPartViewEntry* e = nullptr;
  void* block = nullptr;
  const CVSStyleRecord* style = node->entry->style;
  if (OCCreateCVSStylePartListEntry(nullptr, 0, style->partType, text, length, &e, &block) != NOERROR)
    return OC_ERR_ALLOC;
  // The style values travel with the part; its name texts stay behind (text parts have none).
  auto* own_style = const_cast<CVSStyleRecord*>(e->style);
  own_style->valueA = style->valueA;
  own_style->valueB = style->valueB;
  own_style->valueC = style->valueC;
  auto* part = static_cast<OCBodyPart*>(std::calloc(1, sizeof(OCBodyPart)));
  if (part == nullptr) {
    std::free(block);
    return OC_ERR_ALLOC;
  }
  *part = *node;
  // The struct copy also took the source's entry, block, children and next link. They are replaced
  // here; otherwise freeing one part could release memory the other still uses.
  part->entry = e;
  part->ownBlock = block;
  part->ownsEntry = 1;
  part->subparts = nullptr;
  part->next = nullptr;
  *out = part;
  return NOERROR;
}

// The parts of one node, one for each fragment, chained from *first (count of them in *count).
QSTATUS make_fragment_parts(OCMimeMsg* msg, MTAI18NSESSION* session, u32 text_only,
                            const OCBodyPart* node, const char* text, u32 text_length,
                            const MTAI18NFRAGMENT* list, OCBodyPart** first, u32* count) {
  *first = nullptr;
  *count = 0;
  // tail is the address of the link to fill next, so the first part lands in *first and later ones
  // in their predecessor's next without a special case. work is a copy, so setting each run's
  // charset leaves the node itself unchanged.
  OCBodyPart** tail = first;
  OCBodyPart work = *node;
  const i32 whole = static_cast<i32>(text_length);
  for (const MTAI18NFRAGMENT* f = list; f != nullptr; f = f->next) {
    // A run outside the text would translate bytes that are not the note's.
    const i32 length = f->length == 0 ? whole - f->offset : f->length;
    // A fragment length of 0 stands for the rest of the text. With 100 bytes, offset 90 and length
    // 0 gives 10 and passes, while offset 90 and length 11 fails because 11 > 10. Comparing with
    // whole - offset avoids the i32 overflow that offset + length could have.
    if (f->offset < 0 || length < 0 || f->offset > whole || length > whole - f->offset) {
      OCFreeBodyPartNodes(*first);
      *first = nullptr;
      return CHLogError(msg->host->ctx, CHMapI18nError(MTAi18nE_Internal), "OCi18nFragmentInput",
                        __LINE__, __FILE__);
    }
    work.header.charset = f->charset;
    // Text-only clears both encodings before the conversion call, which is given this charset. The
    // part then keeps the node's own method and encoding, since OCi18nSetPartEncoding is skipped
    // further down.
    if (text_only) {
      work.header.charset.bodyEncoding = MTAI18N_BODY_NONE;
      work.header.charset.headerEncoding = MTAI18N_HEADER_NONE;
    }
    char* translated = nullptr;
    i32 translated_length = 0;
    const int rc = MTAi18nConvertQMCSToNet(session, text + f->offset, length, &translated,
                                           &translated_length, &work.header.charset);
    if (rc != 0) {
      if (translated != nullptr) MTAi18nFree(kI18nTag, translated);
      SMLSQuickLogText(CH_LOG_FLAGS, SMLS_LEVEL_NORMAL, msg->host->ctx, 0,
                       "QMCS->net charset conv. err");
      OCFreeBodyPartNodes(*first);
      *first = nullptr;
      return CHMapI18nError(rc);
    }
    OCBodyPart* part = nullptr;
    const QSTATUS st = alloc_fragment_part(&work, translated, static_cast<u32>(translated_length), &part);
    // The translated buffer is released whether or not the part was made, so the new part must not
    // depend on it.
    MTAi18nFree(kI18nTag, translated);
    if (st != NOERROR) {
      OCFreeBodyPartNodes(*first);
      *first = nullptr;
      return CHLogError(msg->host->ctx, st, "OCi18nAllocFragmentPart", __LINE__, __FILE__);
    }
    if (!text_only) {
      part->header.headerFlag = msg->switches.mime ? 1 : 0;
      OCi18nSetPartEncoding(part, part->header.charset.bodyEncoding, msg->host->ctx);
    }
    *tail = part;
    tail = &part->next;
    ++*count;
  }
  return NOERROR;
}

}  // namespace

void OCi18nSetPartEncoding(OCBodyPart* node, i32 body_encoding, i32 ctx) {
  // method and header.encoding are changed as a pair because the header writers read one or the
  // other. MTAI18N_BODY_NONE and unknown values leave what the node already had.
  switch (body_encoding) {
    case MTAI18N_BODY_BASE64:
      node->method = OC_METHOD_BASE64;
      node->header.encoding = OC_STR_BASE64;
      break;
    case MTAI18N_BODY_QP:
      node->method = OC_METHOD_QP;
      node->header.encoding = OC_STR_QP;
      break;
    case MTAI18N_BODY_UUENCODE:
      node->method = OC_METHOD_UUENCODE;
      node->header.encoding = OC_STR_UUENCODE;
      break;
    case MTAI18N_BODY_NONE: break;  // 7bit as it is
    default:
      SMLSQuickLogText(CH_LOG_FLAGS, SMLS_LEVEL_NORMAL, ctx, 0,
                       "MTAi18nELANGDEFAULT shouldn't appear!");
      break;
  }
}

QSTATUS OCi18nSplitFragment(MTAI18NFRAGMENT* fragment, const char* text) {
  const i32 n = fragment->length;
  const char* run = text + fragment->offset;
  // The cut goes after the first CRLF found from the middle on. For n = 10 with the CRLF at 6 and
  // 7, split becomes 8 and the runs are 8 and 2 bytes. A CRLF at 8 and 9 would leave the second
  // run empty, so split stays 5, as it does when no CRLF is found.
  i32 split = n / 2;
  for (i32 i = n / 2; i + 1 < n; ++i) {
    if (run[i] == '\r' && run[i + 1] == '\n') {
      if (i + 2 < n) split = i + 2;
      break;
    }
  }
  auto* second = static_cast<MTAI18NFRAGMENT*>(MTAi18nMalloc(kI18nTag, sizeof(MTAI18NFRAGMENT)));
  if (second == nullptr) return OC_ERR_ALLOC;
  *second = *fragment;
  second->offset = fragment->offset + split;
  second->length = n - split;
  second->prev = fragment->prev != nullptr ? fragment : nullptr;
  fragment->length = split;
  fragment->next = second;
  if (second->next != nullptr && second->next->prev != nullptr) second->next->prev = second;
  return NOERROR;
}

// Adjacent runs merge in place when their charsets match or one is US-ASCII, and the other charset
// then wins. Given ASCII at offset 0 length 5, a second charset at 5 length 3 and ASCII at 8
// length 4, the first merge covers 0 to 8 and the next 0 to 12, all in the second charset. After a
// merge f stays put, so the grown run meets its new neighbour.
void OCi18nJoinAsciiFragments(MTAI18NFRAGMENT* list) {
  MTAI18NFRAGMENT* f = list;
  while (f != nullptr && f->next != nullptr) {
    MTAI18NFRAGMENT* n = f->next;
    const bool adjacent = f->offset + f->length == n->offset;
    if (!adjacent || !(same_charset(f->charset, n->charset) || is_us_ascii(f->charset) ||
                       is_us_ascii(n->charset))) {
      f = n;
      continue;
    }
    if (is_us_ascii(f->charset)) {
      f->charset = n->charset;
      f->languageIndex = n->languageIndex;
    }
    f->length += n->length;
    f->next = n->next;
    if (f->next != nullptr && f->next->prev == n) f->next->prev = f;
    MTAi18nFree(kI18nTag, n);
  }
}

QSTATUS OCi18nSplitLargeFragments(MTAI18NFRAGMENT* list, const char* text) {
  for (MTAI18NFRAGMENT* f = list; f != nullptr; f = f->next) {
    const i32 longest = longest_run(f->charset.bodyEncoding);
    if (longest > 0 && f->length > longest) {
      if (const QSTATUS st = OCi18nSplitFragment(f, text)) return st;
    }
  }
  return NOERROR;
}

QSTATUS OCi18nCharsetConversion(OCMimeMsg* msg, MTAI18NSESSION* session, u32 text_only) {
  if (session == nullptr) return NOERROR;
  // link is the address of the pointer that leads to the current node, so replacing the head of
  // the list works the same way as replacing a later node.
  OCBodyPart** link = &msg->parts;
  while (*link != nullptr) {
    OCBodyPart* node = *link;
    if (!text_part(node)) {
      link = &node->next;
      continue;
    }
    std::string held;
    const char* text = nullptr;
    u32 text_length = 0;
    if (QSTATUS st = part_text(msg, node, &held, &text, &text_length)) return st;
    MTAI18NDATADESC body{MTAI18N_DATA_MEMORY, text_length, const_cast<char*>(text)};
    MTAI18NFRAGMENT* list = nullptr;
    const int rc = MTAi18nProcOutboundBody(session, &body, &list);
    if (rc != 0) {
      MTAi18nFreeFragments(list);
      SMLSQuickLogText(CH_LOG_FLAGS, SMLS_LEVEL_NORMAL, msg->host->ctx, 0,
                       "MTAi18nProcOutboundBody fails");
      return CHMapI18nError(rc);
    }
    if (list == nullptr) {  // an empty text: nothing to translate
      link = &node->next;
      continue;
    }
    // Joining has to come before splitting: the halves of a split run are adjacent and share a
    // charset, so a later join would put them together again.
    OCi18nJoinAsciiFragments(list);
    QSTATUS st = OCi18nSplitLargeFragments(list, static_cast<const char*>(body.data));
    if (st != NOERROR) {
      MTAi18nFreeFragments(list);
      return CHLogError(msg->host->ctx, st, "OCi18nSplitLargeFragments", __LINE__, __FILE__);
    }
    if (list->next != nullptr && text_only) {
      MTAi18nFreeFragments(list);
      SMLSQuickLogText(CH_LOG_FLAGS, SMLS_LEVEL_NORMAL, msg->host->ctx, 0,
                       "The message contains more than 1 charset and the administrator chose "
                       "text-only setting.");
      return NOERROR;
    }
    OCBodyPart* first = nullptr;
    u32 count = 0;
    st = make_fragment_parts(msg, session, text_only, node, text, text_length, list, &first, &count);
    MTAi18nFreeFragments(list);
    if (st != NOERROR) return st;
    OCBodyPart* last = first;
    while (last->next != nullptr) last = last->next;
    last->next = node->next;
    *link = first;
    // The node is cut from the chain first because OCFreeBodyPartNodes releases chains, and the
    // message's remaining parts would go with it. It is freed only now because text may point into
    // its entry while the new parts are made.
    node->next = nullptr;
    OCFreeBodyPartNodes(node);
    // One node goes and count parts come: with 2 parts, one of them divided into 3 runs, the
    // result is 2 + 3 - 1 = 4.
    msg->partCount = static_cast<u16>(msg->partCount + count - 1);
    // Steps past the new parts, which would otherwise pass text_part and be translated a second
    // time.
    link = &last->next;
  }
  return NOERROR;
}
