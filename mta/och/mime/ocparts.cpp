// The body-part list: nodes for the engine's parts and for attachments the body does not
// show, and the attachment index of the note's $FILE items.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mta/ch/ch.h"
#include "mta/och/mime/ocmac.h"
#include "mta/och/mime/ocmime.h"
#include "platform/db/file_object.h"
#include "platform/db/item.h"

namespace {

// Made names of unnamed attachments count on over the life of the process, as "unk" N ".unk".
signed char g_unnamed = 0;

}  // namespace

// The next unnamed attachment becomes "unk0.unk" again; file_node is where the counter moves on.
void OCMimeResetUnnamedCounter() { g_unnamed = 0; }

namespace {

// The method stays OC_METHOD_NONE, so the text goes out as it is. Text nodes made here share one
// charset id and method, which is what lets full_conversion_header join neighbours into one
// stream.
void text_header(OCBodyPart* node) {
  OCInitPartHeader(&node->header);
  node->header.type = OC_STR_TEXT;
  node->header.subtype = OC_STR_PLAIN;
  node->header.disposition = OC_STR_INLINE;
  std::strcpy(node->header.charset.name, "US-ASCII");
  node->header.charset.platformCharsetId = 31;
  node->method = OC_METHOD_NONE;
}

// An encoding outside these three gives OC_METHOD_NONE, which encode_append copies through
// unencoded.
u16 method_of_encoding(u16 encoding) {
  switch (encoding) {
    case OC_ENCODING_BASE64: return OC_METHOD_BASE64;
    case OC_ENCODING_QP: return OC_METHOD_QP;
    case OC_ENCODING_UUENCODE: return OC_METHOD_UUENCODE;
    default: return OC_METHOD_NONE;
  }
}

// A missing style, a null slot and an empty string all come back as nullptr, so callers need a
// single test before they fall back to another name.
const char* style_text(const CVSPartViewEntry* e, int i) {
  if (e->style == nullptr) return nullptr;
  const auto* t = reinterpret_cast<const char*>(e->style->text[i]);
  return t != nullptr && t[0] != 0 ? t : nullptr;
}

// Zeroed memory matters: free_nodes may run on a half-filled node and relies on next, subparts and
// ownBlock being null until they are set.
OCBodyPart* new_node() { return static_cast<OCBodyPart*>(std::calloc(1, sizeof(OCBodyPart))); }

// Siblings are walked in a loop and only sub-parts recurse, so a long list does not deepen the
// stack. The entry is not freed by itself, as one made here lies inside ownBlock; the attachment
// belongs to the index and stays.
void free_nodes(OCBodyPart* n) {
  while (n != nullptr) {
    OCBodyPart* next = n->next;
    free_nodes(n->subparts);
    std::free(n->ownBlock);
    std::free(n);
    n = next;
  }
}

void append(OCBodyPart** head, OCBodyPart* node) {
  while (*head != nullptr) head = &(*head)->next;
  *head = node;
}

// The sub-parts of a multipart/appledouble node: the header file, then the data fork.
QSTATUS add_appledouble_subparts(OCMimeMsg* msg, OCBodyPart* node, const char* name) {
  // The order of the forks is the order of the sub-parts. If the second one fails, the first is
  // already hung on the node and goes when OCCreateBodyPartNode frees that node.
  for (u32 fork : {OC_FORK_APPLEDOUBLE_HEADER, OC_FORK_DATA}) {
    CVSPartViewEntry* e = nullptr;
    void* block = nullptr;
    QSTATUS st = OCCreateCVSStylePartListEntry(name, static_cast<u32>(std::strlen(name)),
                                               OC_PART_FILE, nullptr, 0, &e, &block);
    // A null sub means that either the entry or the node could not be allocated. In the first case
    // block is null as well, and freeing null does nothing.
    OCBodyPart* sub = st == NOERROR ? new_node() : nullptr;
    if (sub == nullptr) {
      std::free(block);
      CHLogError(msg->host->ctx, OC_ERR_ALLOC, "OCCreateBodyPartNode", __LINE__, __FILE__);
      return OC_ERR_ALLOC;
    }
    OCInitPartHeader(&sub->header);
    sub->header.type = OC_STR_APPLICATION;
    sub->header.subtype = fork == OC_FORK_DATA ? OC_STR_OCTET_STREAM : OC_STR_APPLEFILE;
    sub->header.headerFlag = msg->switches.mime ? 1 : 0;
    sub->method = OC_METHOD_BASE64;
    // Both sub-parts point at the same attachment; the fork is what tells them apart, with
    // OCConvertFileBodyPart picking dataFd for OC_FORK_DATA and streamFd otherwise.
    sub->fork = fork;
    sub->entry = e;
    sub->ownBlock = block;
    sub->attachment = node->attachment;
    sub->include = 1;
    append(&node->subparts, sub);
  }
  return NOERROR;
}

// Finds the index entry for a file part, then sets type and method from it. The key is the fourth
// style text, else the bound entry's name, else a made name. OC_ERR_NO_ATTACHMENT makes the caller
// drop the node without failing the message.
QSTATUS file_node(OCMimeMsg* msg, OCBodyPart* node, bool referenced_by_body, OCFileDesc* bound) {
  const char* third = style_text(node->entry, 2);
  const char* fourth = style_text(node->entry, 3);
  char made[16];
  const char* key = fourth;
  if (key == nullptr && bound != nullptr) key = bound->name;
  if (key == nullptr) {
    std::snprintf(made, sizeof made, "unk%d.unk", static_cast<int>(g_unnamed++));
    SMLSQuickLogText(CH_LOG_FLAGS, SMLS_LEVEL_VERBOSE, msg->host->ctx, 0,
                     "Unamed File Attachment encountered assigned %s as it's name",
                     static_cast<const char*>(made));
    key = made;
  }
  // An attachment the body does not show comes with its index entry: its name (which may
  // hold any bytes, a NUL among them) is not looked up again.
  OCFileDesc* desc = bound;
  QSTATUS st = NOERROR;
  if (desc == nullptr) {
    // The length comes from strlen here, so a name from the style ends at its first NUL, while the
    // index compares by stored length.
    st = OCFileGetFileDescFromHashTable(msg, key, static_cast<u16>(std::strlen(key)), &desc);
    if (st == OC_ERR_NO_ATTACHMENT) return OC_ERR_NO_ATTACHMENT;  // dropped, the body goes on
    if (st != NOERROR) return st;
  }
  node->attachment = desc;
  node->fork = OC_FORK_WHOLE;
  // The test must come before inUse is set on the next line: a file shown twice by the body is
  // counted once.
  if (referenced_by_body && !desc->inUse) ++msg->attachReferenced;
  desc->inUse = 1;
  node->header.type = OC_STR_APPLICATION;
  node->header.subtype = OC_STR_OCTET_STREAM;
  node->header.disposition = OC_STR_ATTACHMENT;
  node->method = method_of_encoding(msg->switches.encoding);
  // Other files are finished here, sent whole with the encoding from the switches. The steps below
  // replace that type and method for Macintosh files.
  if (!desc->macintosh) return NOERROR;
  // This name goes only to the appledouble sub-parts, and the third style text wins over the
  // fourth.
  const char* name = third != nullptr ? third : fourth != nullptr ? fourth : key;
  st = OCMacExtractToBinary(msg, desc, msg->macOption);
  if (st != NOERROR) return st;  // logged by the preparation
  // BinHex carries the file in one stream, so the fork stays OC_FORK_WHOLE and the configured
  // encoding is overridden.
  if (msg->macOption == OC_MAC_BINHEX) {
    node->header.subtype = OC_STR_BINHEX;
    node->method = OC_METHOD_BINHEX;
  } else if (desc->streamFd >= 0 && desc->dataFd >= 0) {
    // With both forks prepared the node is only a container: its content is the two sub-parts,
    // each with its own base64 stream.
    node->header.type = OC_STR_MULTIPART;
    node->header.subtype = OC_STR_APPLEDOUBLE;
    node->header.encoding = OC_STR_BASE64;
    node->method = OC_METHOD_CONTAINER;
    return add_appledouble_subparts(msg, node, name);
  } else if (desc->streamFd >= 0) {
    node->header.subtype = OC_STR_APPLEFILE;
    node->method = OC_METHOD_BASE64;
    node->fork = OC_FORK_APPLEDOUBLE_HEADER;
  } else {
    // This branch also takes a file with neither fork prepared. The writer then finds a negative
    // descriptor and leaves the part out without an error.
    node->method = OC_METHOD_BASE64;
    node->fork = OC_FORK_DATA;
  }
  return NOERROR;
}

}  // namespace

// Builds the entry, its style, its data descriptor and the texts in one allocation. The caller
// frees *block and nothing else, and must keep it as long as the entry is used, since the entry's
// pointers lead into it.
QSTATUS OCCreateCVSStylePartListEntry(const char* name, u32 length, u32 part_type,
                                      const char* data, u32 data_length,
                                      CVSPartViewEntry** entry, void** block) {
  // For a name of 5 bytes and 3 bytes of data the tail takes 2 * 6 + 3 + 1 = 16 bytes: the names
  // at 0 and 6, the data at 12, a closing zero at 15.
  const std::size_t size = sizeof(CVSPartViewEntry) + sizeof(CVSStyleRecord) +
                           sizeof(CVSTextDescriptor) + 2 * (length + 1) + data_length + 1;
  // The zero fill supplies the terminators after both names and the data, which the copies below
  // do not write.
  auto* base = static_cast<char*>(std::calloc(1, size));
  *entry = nullptr;
  *block = base;
  if (base == nullptr) return OC_ERR_ALLOC;
  auto* e = reinterpret_cast<CVSPartViewEntry*>(base);
  auto* style = reinterpret_cast<CVSStyleRecord*>(base + sizeof(CVSPartViewEntry));
  auto* desc = reinterpret_cast<CVSTextDescriptor*>(base + sizeof(CVSPartViewEntry) + sizeof(CVSStyleRecord));
  char* texts = base + sizeof(CVSPartViewEntry) + sizeof(CVSStyleRecord) + sizeof(CVSTextDescriptor);
  style->partType = part_type;
  // Without a name both slots stay 0, which style_text reports as absent, and file_node moves on
  // to the bound or made name.
  if (name != nullptr) {
    std::memcpy(texts, name, length);
    std::memcpy(texts + length + 1, name, length);
    style->text[2] = reinterpret_cast<std::uintptr_t>(texts);
    style->text[3] = reinterpret_cast<std::uintptr_t>(texts + length + 1);
  }
  char* payload = texts + 2 * (length + 1);
  if (data != nullptr) std::memcpy(payload, data, data_length);
  desc->kind = CVS_DATA_MEMORY;
  desc->length = data_length;
  desc->data = reinterpret_cast<std::uintptr_t>(payload);
  e->part = 1;
  e->data = desc;
  e->style = style;
  *entry = e;
  return NOERROR;
}

// Takes over own_block on every path, failures included, so the caller must not free it
// afterwards. NOERROR does not promise a new node: a part that cannot be sent is dropped quietly,
// and only partCount shows the difference.
QSTATUS OCCreateBodyPartNode(OCMimeMsg* msg, OCBodyPart** head, const CVSPartViewEntry* entry,
                             u32 owns_entry, void* own_block, OCFileDesc* bound) {
  OCBodyPart* node = new_node();
  if (node == nullptr) {
    std::free(own_block);
    CHLogError(msg->host->ctx, OC_ERR_ALLOC, "OCCreateBodyPartNode", __LINE__, __FILE__);
    return OC_ERR_ALLOC;
  }
  node->entry = entry;
  node->ownsEntry = owns_entry;
  node->ownBlock = own_block;
  node->include = 1;
  OCInitPartHeader(&node->header);
  const u32 type = entry->style != nullptr ? entry->style->partType : 0;
  QSTATUS st = NOERROR;
  switch (type) {
    // Only entries passed with owns_entry equal to 1 count as shown by the body in
    // attachReferenced.
    case OC_PART_FILE: st = file_node(msg, node, owns_entry == 1, bound); break;
    case OC_PART_TEXT:
    case OC_PART_TEXT2: text_header(node); break;
    case OC_PART_FAX:
    case OC_PART_PICTURE1:
    case OC_PART_PICTURE2:
    case OC_PART_PICTURE3:
    case OC_PART_PICTURE4:
      node->header.type = OC_STR_IMAGE;
      node->header.disposition = OC_STR_ATTACHMENT;
      node->method = method_of_encoding(msg->switches.encoding);
      break;
    default: st = OC_ERR_NO_ATTACHMENT; break;  // nothing this writer knows how to send
  }
  // Without MIME no part writes a MIME header. This comes after the switch because the cases may
  // fill the header afresh.
  if (!msg->switches.mime) node->header.headerFlag = 0;
  if (st != NOERROR) {
    free_nodes(node);
    return st == OC_ERR_NO_ATTACHMENT ? NOERROR : st;
  }
  // The node joins the list only once it is complete, which keeps partCount equal to the number of
  // top-level nodes; sub-parts are not counted.
  append(head, node);
  ++msg->partCount;
  return NOERROR;
}

void OCFreeBodyPartNodes(OCBodyPart* nodes) { free_nodes(nodes); }

// currentPart would point into freed memory, so it is cleared together with the list. The
// attachment index is left alone.
void OCDestroyBodyPartsList(OCMimeMsg* msg) {
  free_nodes(msg->parts);
  msg->parts = nullptr;
  msg->partCount = 0;
  msg->currentPart = nullptr;
}

// --- The attachment index ---

u32 OCFileNameBucket(const char* name, u32 length) {
  // Bytes are added as signed values, so 0xE9 counts as -23 and the sum wraps modulo 2^32. Storing
  // and looking up must both go through this function, or names with high bytes land in different
  // buckets.
  u32 sum = 0;
  for (u32 i = 0; i < length; ++i) sum += static_cast<u32>(static_cast<i32>(static_cast<signed char>(name[i])));
  return sum % OC_ATTACH_BUCKETS;
}

namespace {

// Decodes one $FILE value and puts it in its bucket. NOERROR also covers an object that is passed
// over, so the caller cannot tell the two apart.
QSTATUS load_item(OCMimeMsg* msg, QDBItemBlock item, QDBItemBlock value, u32 length) {
  const void* bytes = OSLockBlock(value);
  if (bytes == nullptr) return CHLogError(msg->host->ctx, 14190, "OSLockObject", __LINE__, __FILE__);
  QDBFileRecord rec{};
  QDBMacFileRecord mac{};
  const char* name = nullptr;
  QSTATUS st = QDBFileObjectDecode(bytes, length, &rec, &name, &mac);
  OSUnlockBlock(value);
  if (st != NOERROR || (rec.host_type != 0 && rec.host_type != 512 && rec.host_type != 768 &&
                        rec.host_type != 1024))
    return NOERROR;  // not a file this writer sends
  // An empty name is an error, unlike an unsupported object, and it stops the building of the
  // whole index.
  if (rec.file_name_length == 0) {
    CHLogError(msg->host->ctx, OC_ERR_INVALID_ATTACHMENT, "OCFileLoadBIDToHashTable", __LINE__, __FILE__);
    return OC_ERR_INVALID_ATTACHMENT | OC_MSG_FAILURE;
  }
  auto* d = static_cast<OCFileDesc*>(std::calloc(1, sizeof(OCFileDesc)));
  if (d == nullptr) return CHLogError(msg->host->ctx, OC_ERR_ALLOC, "OCFileLoadBIDToHashTable", __LINE__, __FILE__);
  // Long names are cut to OC_FILE_NAME_MAX. The lookup cuts its key the same way, so a longer name
  // still finds its entry.
  d->nameLength = static_cast<u16>(rec.file_name_length > OC_FILE_NAME_MAX ? OC_FILE_NAME_MAX : rec.file_name_length);
  std::memcpy(d->name, name, d->nameLength);
  d->item = item;
  // -1 marks "no file open". The zero left by calloc would be a valid descriptor, and destroying
  // the index would close it.
  d->streamFd = -1;
  d->dataFd = -1;
  if (rec.host_type == QDB_FILE_HOST_MACINTOSH) {
    // Creator and type are kept as eight hex digits: the bytes 54 45 58 54 become "54455854", the
    // form written into the x-mac parameters.
    d->macintosh = 1;
    std::snprintf(d->macCreator, sizeof d->macCreator, "%02x%02x%02x%02x", mac.creator[0],
                  mac.creator[1], mac.creator[2], mac.creator[3]);
    std::snprintf(d->macType, sizeof d->macType, "%02x%02x%02x%02x", mac.file_type[0],
                  mac.file_type[1], mac.file_type[2], mac.file_type[3]);
  }
  const u32 bucket = OCFileNameBucket(d->name, d->nameLength);
  // New entries go to the front, so of two attachments with the same name the later $FILE item is
  // the one a lookup finds.
  d->next = msg->attachIndex[bucket];
  msg->attachIndex[bucket] = d;
  return NOERROR;
}

}  // namespace

QSTATUS OCFileCreateAttachmentHashTable(OCMimeMsg* msg) {
  msg->attachCount = 0;
  QDBItemBlock item{}, value{};
  u16 type = 0;
  u32 length = 0;
  QSTATUS st = QDBItemInfo(msg->note, "$FILE", &item, &type, &value, &length);
  // Any status other than NOERROR ends the walk as a normal end, so a note without $FILE items
  // gives an empty index.
  while (st == NOERROR) {
    if (type == QDB_TYPE_OBJECT) {
      // Entries already stored stay in the buckets after a failure, to be released by
      // OCFileDestroyAttachmentHashTable.
      if (QSTATUS lst = load_item(msg, item, value, length)) return lst;
      // Object items that load_item passed over are counted too, so the count can exceed the
      // number of entries.
      ++msg->attachCount;
    }
    st = QDBItemInfoNext(msg->note, item, "$FILE", &item, &type, &value, &length);
  }
  return NOERROR;
}

QSTATUS OCFileGetFileDescFromHashTable(OCMimeMsg* msg, const char* name, u16 length,
                                       OCFileDesc** desc) {
  *desc = nullptr;
  const u16 n = length > OC_FILE_NAME_MAX ? static_cast<u16>(OC_FILE_NAME_MAX) : length;
  for (OCFileDesc* d = msg->attachIndex[OCFileNameBucket(name, n)]; d != nullptr; d = d->next) {
    // Length and memcmp are used instead of a string compare because a stored name may contain NUL
    // bytes. If nothing matches, *desc stays null.
    if (d->nameLength == n && std::memcmp(d->name, name, n) == 0) {
      *desc = d;
      return NOERROR;
    }
  }
  return OC_ERR_NO_ATTACHMENT;
}

void OCFileDestroyAttachmentHashTable(OCMimeMsg* msg) {
  // Every entry is counted once it is in: with none counted the buckets are empty.
  for (u32 b = 0; msg->attachCount != 0 && b < OC_ATTACH_BUCKETS; ++b) {
    // head is a reference to the bucket itself, so assigning next both advances the loop and
    // leaves the bucket null at the end.
    for (OCFileDesc*& head = msg->attachIndex[b]; head != nullptr;) {
      OCFileDesc* next = head->next;
      // Prepared forks that no writer took are closed and removed here; for a taken fork the
      // writer has already set the descriptor to -1 and emptied the path.
      OCMimeCloseFile(&head->streamFd, head->streamPath, 1);
      OCMimeCloseFile(&head->dataFd, head->dataPath, 1);
      std::free(head);
      head = next;
    }
  }
  msg->attachCount = 0;
  msg->attachReferenced = 0;
}
