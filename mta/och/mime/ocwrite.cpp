// The part writers: text parts, file attachments (Macintosh ones prepared beforehand),
// exported images and the encapsulated note. Each writes its header, then its content
// chunk by chunk through its encoder, then the encoder's closing output and CR LF; a failed
// part still closes and removes its temporary file.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "mta/ch/ch.h"
#include "mta/och/mime/ocmac.h"
#include "mta/och/mime/ocmime.h"
#include "platform/db/object.h"

namespace {

// Returns from the enclosing function on any status but NOERROR. It must not be used there while a
// temporary file is held, as the closing step would be skipped; the writers below pass the status
// along in st instead.
#define OC_TRY(expr)                            \
  do {                                          \
    if (QSTATUS oc_st_ = (expr)) return oc_st_; \
  } while (0)

// The capacity the encoders get for a data call, and the input chunk of a method.
constexpr u32 kDataCapacity = 60412;

// Input per call is kept small enough for the encoded output to fit: 32768 bytes grow to about
// 43692 in base64, and 14336 to at most 43008 when quoted-printable escapes each byte, before line
// breaks. BinHex takes the smaller of its computed limit and maxTextPartLength.
u32 chunk_of(const OCMimeMsg* msg, u16 method) {
  switch (method) {
    case OC_METHOD_BASE64: return 32768;
    case OC_METHOD_QP: return 14336;
    case OC_METHOD_UUENCODE: return 20480;
    case OC_METHOD_BINHEX: {
      const u32 safe = OCEncBinHex40SafeInput(60400);
      return msg->maxTextPartLength < safe ? msg->maxTextPartLength : safe;
    }
    default: return OC_CNV_BUFFER;
  }
}

// Used for the log line of a failed encoder call.
const char* encoder_name(u16 method) {
  switch (method) {
    case OC_METHOD_BASE64: return "OCEncBase64";
    case OC_METHOD_QP: return "OCEncQP";
    case OC_METHOD_UUENCODE: return "OCEncUU";
    default: return "OCEncBinHex40";
  }
}

// The encoder states live in the message and are shared by all parts, so each new stream must
// start here or it would inherit leftover bits and column counts. The name is used for uuencode
// alone; other methods may pass null.
void start_encoder(OCMimeMsg* msg, u16 method, const char* uu_name, u32 uu_length) {
  msg->b64 = OCBase64State{};
  msg->qp = OCQPState{OC_QP_NORMAL, 0, 0};
  msg->binhex = OCBinHexState{};
  if (method == OC_METHOD_UUENCODE) OCEncUUStart(&msg->uu, uu_name, uu_length);
}

// Encodes one chunk (first: the first of the stream) and appends it.
QSTATUS encode_append(OCMimeMsg* msg, u16 method, const u8* in, u32 n, bool first) {
  // Unencoded content skips outBuffer and has no encoder state to keep.
  if (method == OC_METHOD_NONE || method == OC_METHOD_CONTAINER)
    return OCMimeAppend(msg, reinterpret_cast<const char*>(in), n);
  // len goes in as the capacity of outBuffer and comes back as the number of bytes produced.
  u32 len = method == OC_METHOD_UUENCODE ? OC_CNV_BUFFER : method == OC_METHOD_BINHEX ? 60400 : kDataCapacity;
  const u32 flags = first ? OC_ENC_FIRST : OC_ENC_DATA;
  QSTATUS st = NOERROR;
  switch (method) {
    case OC_METHOD_BASE64: st = OCEncBase64(&msg->b64, in, n, msg->outBuffer, &len, flags); break;
    case OC_METHOD_QP: st = OCEncQP(&msg->qp, in, n, msg->outBuffer, &len, flags); break;
    case OC_METHOD_UUENCODE:
      st = OCEncUU(&msg->uu, in, n, msg->outBuffer, &len, msg->uu.mode);
      // Uuencode keeps its position in the stream in its own state, not in the first flag; after
      // the first chunk it must be in data mode.
      msg->uu.mode = OC_UU_DATA;
      break;
    default: st = OCEncBinHex40(&msg->binhex, in, n, msg->outBuffer, &len, flags); break;
  }
  if (st != NOERROR) {
    CHLogError(msg->host->ctx, st, encoder_name(method), __LINE__, __FILE__);
    return st | OC_MSG_FAILURE;
  }
  return OCMimeAppend(msg, msg->outBuffer, len);
}

// The closing output of the encoder, then CR LF.
QSTATUS close_encoder(OCMimeMsg* msg, u16 method) {
  // Encoders may hold back input between calls, so they get one last call without input to write
  // what is left.
  u32 len = OC_CNV_BUFFER;
  switch (method) {
    case OC_METHOD_BASE64: OCEncBase64(&msg->b64, nullptr, 0, msg->outBuffer, &len, OC_ENC_CLOSE); break;
    case OC_METHOD_QP: OCEncQP(&msg->qp, nullptr, 0, msg->outBuffer, &len, OC_ENC_CLOSE); break;
    case OC_METHOD_UUENCODE: OCEncUU(&msg->uu, nullptr, 0, msg->outBuffer, &len, OC_UU_END); break;
    case OC_METHOD_BINHEX: OCEncBinHex40(&msg->binhex, nullptr, 0, msg->outBuffer, &len, OC_ENC_CLOSE); break;
    // A stream without encoding has nothing to flush and ends with CR LF alone.
    default: len = 0; break;
  }
  OC_TRY(OCMimeAppend(msg, msg->outBuffer, len));
  return OCMimeAppendText(msg, "\r\n");
}

// Reads fd from its start to its end through the encoder.
QSTATUS encode_file(OCMimeMsg* msg, int fd, u16 method, bool first) {
  // The descriptor may stand at the end of the file, as it does after OCConvertImageBodyPart has
  // written picture data through it.
  if (::lseek(fd, 0, SEEK_SET) != 0) return CHLogError(msg->host->ctx, OC_ERR_GENERAL_FILE, "lseek", __LINE__, __FILE__) | OC_MSG_FAILURE;
  const u32 chunk = chunk_of(msg, method);
  for (;;) {
    const ssize_t n = ::read(fd, msg->inBuffer, chunk);
    if (n < 0) return CHLogError(msg->host->ctx, OC_ERR_GENERAL_FILE, "fread", __LINE__, __FILE__) | OC_MSG_FAILURE;
    // An empty file ends here without a single encoder call; the closing step still follows in the
    // caller.
    if (n == 0) return NOERROR;
    // A short read is harmless, because the encoder state carries incomplete groups over to the
    // next chunk. The descriptor belongs to the caller, which closes it when this returns early.
    OC_TRY(encode_append(msg, method, msg->inBuffer, static_cast<u32>(n), first));
    first = false;
  }
}

// Without a current descriptor the parts sit directly under the message, at level 0.
u32 level_of(const OCMimeMsg* msg) {
  return msg->currentDescriptor != nullptr ? msg->currentDescriptor->boundaryLevel : 0;
}

// The header form of a file name: converted by the language when it can be, then made safe
// for a quoted parameter.
void header_name(OCMimeMsg* msg, const char* name, u32 length, char* out, u32 size) {
  char converted[4 * OC_FILE_NAME_MAX];
  u32 n = 0;
  // The conversion hook is optional, and if it fails the name is used as given.
  if (msg->host->fileNameHeader != nullptr &&
      msg->host->fileNameHeader(msg->host->user, name, length, converted, sizeof converted, &n) == NOERROR) {
    name = converted;
    length = n;
  }
  OCMimeSafeParameter(name, length, out, size);
}

// Asks the host for the real type of a file. A failure is logged but never stops the part, which
// then keeps the type of its node.
bool identify(OCMimeMsg* msg, const char* path, const char* name, MTSFILEIDINFO* info) {
  int identified = 0;
  if (msg->host->mapFileId == nullptr) return false;
  if (msg->host->mapFileId(msg->host->user, path, name, info, &identified) != NOERROR) {
    CHLogError(msg->host->ctx, MTS_ERR_FILE_NOT_IDENTIFIED, "OCMTSMapFileId", __LINE__, __FILE__);
    return false;
  }
  // Both halves are required, or the header would carry a type such as "image/" with nothing
  // behind the slash.
  return identified != 0 && info->mimeType[0] != 0 && info->mimeSubtype[0] != 0;
}

// Borrows its strings for the length of one call. nameLength travels separately because a name
// from the index may contain NUL bytes.
struct FileHeader {
  const char* path;
  const char* name;   // the name as given
  u32 nameLength;
  bool identifyIt;
};

// Without MIME the reader gets plain sentences about the file in place of header fields; with MIME
// a part header is written, ending in the blank line that separates it from the content.
QSTATUS write_file_header(OCMimeMsg* msg, const OCBodyPart* node, const FileHeader& f) {
  MTSFILEIDINFO info{};
  const bool known = f.identifyIt && identify(msg, f.path, f.name, &info);
  char safe[2 * OC_FILE_NAME_MAX + 16];
  if (!msg->switches.mime) {
    char uu[OC_FILE_NAME_MAX + 1];
    // A throwaway state is used to get the name as the uuencode begin line will show it. The
    // message's own state has already been started for the content and must not be touched.
    OCUUState tmp{};
    OCEncUUStart(&tmp, f.name, f.nameLength);
    std::memcpy(uu, tmp.name, sizeof uu);
    OC_TRY(OCMimeAppendText(msg, node->method == OC_METHOD_UUENCODE ? "(UUEncoded file named: "
                                 : node->method == OC_METHOD_BINHEX  ? "(BinHex 4.0 encoded file named: "
                                                                     : "(Binary file named: "));
    OC_TRY(OCMimeAppendText(msg, uu));
    OC_TRY(OCMimeAppendText(msg, " follows)\r\n"));
    if (known && info.description[0] != 0) {
      OC_TRY(OCMimeAppendText(msg, "(Its format is: "));
      OC_TRY(OCMimeAppendText(msg, info.description));
      OC_TRY(OCMimeAppendText(msg, " )\r\n"));
    }
    return OCMimeAppendText(msg, "\r\n");
  }
  header_name(msg, f.name, f.nameLength, safe, sizeof safe);
  std::string type;
  if (known) {
    // The host gives type and subtype bare, so the slash is added here. The node's own type string
    // is joined below without one and so has to bring its own.
    type = std::string(info.mimeType) + "/" + info.mimeSubtype;
  } else {
    type = std::string(OCMimeString(node->header.type)) + OCMimeString(node->header.subtype);
  }
  // For an identified text/html file called a.htm this gives text/html, then on a folded line
  // name="a.htm".
  type += std::string("; \r\n\tname=\"") + safe + "\"";
  if (node->attachment != nullptr && node->attachment->macintosh) {
    // macType and macCreator are hex digits set by load_item, so they need no quoting treatment.
    type += std::string("; \r\n\tx-mac-type=\"") + node->attachment->macType + "\"; \r\n\tx-mac-creator=\"" +
            node->attachment->macCreator + "\"";
  }
  OC_TRY(OCWriteBasicBodyPartHeader(msg, node, level_of(msg), type.c_str(), safe));
  if (known && info.description[0] != 0) {
    OC_TRY(OCMimeAppendText(msg, "Content-Description: "));
    OC_TRY(OCMimeAppendText(msg, info.description));
    OC_TRY(OCMimeAppendText(msg, "\r\n"));
  }
  return OCMimeAppendText(msg, "\r\n");
}

}  // namespace

QSTATUS OCMIMECloseTextStream(OCMimeMsg* msg) {
  if (!msg->textStreamOpen) return NOERROR;
  // The flag is cleared before the closing output is written, so a failure there does not lead to
  // a second attempt when the next part calls in.
  msg->textStreamOpen = 0;
  return close_encoder(msg, msg->textStreamMethod);
}

// Leaves the stream open on return so that the next text part can run on in it. Whoever writes
// after the last text must call OCMIMECloseTextStream first, as the other writers here do, or the
// encoder's tail would be lost.
QSTATUS OCMIMEConvertTextBodyPart(OCMimeMsg* msg, OCBodyPart* node, const char* text, u32 length) {
  // headerFlag 0 on a later text is how full_conversion_header marks it as joined to the one
  // before. The same flag on the first text merely means its header stands elsewhere, and a stream
  // is started.
  const bool continues = msg->textStreamOpen && node->header.headerFlag == 0;
  if (!continues) {
    OC_TRY(OCMIMECloseTextStream(msg));
    if (node->header.headerFlag == 1) {
      OC_TRY(OCWriteBasicBodyPartHeader(msg, node, level_of(msg), nullptr, nullptr));
      OC_TRY(OCMimeAppendText(msg, "\r\n"));
    }
    start_encoder(msg, node->method, "body.txt", 8);
    msg->textStreamOpen = 1;
    // The method is remembered because the closing call comes from another part, whose node may
    // use a different one.
    msg->textStreamMethod = node->method;
  }
  bool first = !continues;
  const u32 chunk = chunk_of(msg, node->method);
  u32 at = 0;
  // The loop runs once even for an empty text, so that the encoder still gets its first call. With
  // base64, 40000 bytes go as 32768 and then 7232.
  do {
    const u32 n = length - at < chunk ? length - at : chunk;
    OC_TRY(encode_append(msg, node->method, reinterpret_cast<const u8*>(text) + at, n, first));
    first = false;
    at += n;
  } while (at < length);
  return NOERROR;
}

// Sends one fork of a prepared Macintosh file, or else a file extracted from the note. A null name
// selects the one in the index. Any open text stream is closed first, since its encoder state
// would be overwritten.
QSTATUS OCConvertFileBodyPart(OCMimeMsg* msg, OCBodyPart* node, OCFileDesc* desc,
                              const char* name, u32 fork) {
  OC_TRY(OCMIMECloseTextStream(msg));
  const char* file_name = name != nullptr ? name : desc->name;
  const u32 name_length = name != nullptr ? static_cast<u32>(std::strlen(name)) : desc->nameLength;
  int fd = -1;
  char path[OC_PATH_MAX] = {};
  bool identify_it = true;
  if (desc->macintosh && desc->prepared) {
    // OC_FORK_WHOLE and the appledouble header both come from streamFd; only OC_FORK_DATA uses
    // dataFd. The bits follow suit, 1 and 2, so forksTaken is 3 once both have been sent.
    int* src = fork == OC_FORK_DATA ? &desc->dataFd : &desc->streamFd;
    char* src_path = fork == OC_FORK_DATA ? desc->dataPath : desc->streamPath;
    const u32 bit = fork == OC_FORK_DATA ? 2u : 1u;
    // The bit tells a fork already sent from one that never existed; only the former is worth
    // preparing again.
    if (*src < 0 && (desc->forksTaken & bit) != 0) {
      // An earlier showing of the file took it: prepared again, or this showing would be an
      // appledouble without parts.
      OCMimeCloseFile(&desc->streamFd, desc->streamPath, 1);
      // Whatever the last preparation left open is closed before both descriptors are filled
      // afresh, and with forksTaken at 0 the other fork counts as unsent too.
      OCMimeCloseFile(&desc->dataFd, desc->dataPath, 1);
      desc->prepared = 0;
      desc->forksTaken = 0;
      OC_TRY(OCMacExtractToBinary(msg, desc, msg->macOption));
    }
    if (*src < 0) return NOERROR;  // nothing was prepared for this part
    fd = *src;
    // The file changes hands: with the path copied and the entry's descriptor and path cleared,
    // this function alone closes and removes it, and destroying the index finds nothing left.
    std::memcpy(path, src_path, OC_PATH_MAX);
    *src = -1;
    src_path[0] = 0;
    desc->forksTaken |= bit;
    // An identified type would replace the node's own. The appledouble header and BinHex output
    // must keep theirs, as they describe the wrapping and not the file inside.
    identify_it = fork != OC_FORK_APPLEDOUBLE_HEADER && node->method != OC_METHOD_BINHEX;
  } else {
    // Only the path is needed, as QDBNoteExtractFile writes by name; the file is opened again for
    // reading afterwards.
    fd = OCMimeTempFile(msg, path);
    if (fd < 0) return OC_ERR_GENERAL_FILE | OC_MSG_FAILURE;
    ::close(fd);
    fd = -1;
    if (QSTATUS st = QDBNoteExtractFile(msg->note, desc->item, path)) {
      CHLogError(msg->host->ctx, st, "QDBNoteExtractFile", __LINE__, __FILE__);
      // fd is -1 here, so this call is only about removing the file.
      OCMimeCloseFile(&fd, path, 1);
      return OC_ERR_GENERAL_FILE | OC_MSG_FAILURE;
    }
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      OCMimeCloseFile(&fd, path, 1);
      return CHLogError(msg->host->ctx, OC_ERR_GENERAL_FILE, "OCFileOpen", __LINE__, __FILE__) | OC_MSG_FAILURE;
    }
  }
  // Comes before start_encoder and the header, so neither the node's method nor its type plays a
  // part.
  if (msg->mimeStored) {
    // The stored MIME text: copied as it is, without a header or an encoding of its own.
    const QSTATUS st = encode_file(msg, fd, OC_METHOD_NONE, true);
    OCMimeCloseFile(&fd, path, 1);
    return st;
  }
  // Must precede the content but not depend on the header: write_file_header leaves the message's
  // encoder states as they are.
  start_encoder(msg, node->method, file_name, name_length);
  QSTATUS st = write_file_header(msg, node, FileHeader{path, file_name, name_length, identify_it});
  if (st == NOERROR) st = encode_file(msg, fd, node->method, true);
  // The close step runs also after a failure: the encoder is flushed and the file removed.
  const QSTATUS close_st = st == NOERROR ? close_encoder(msg, node->method) : NOERROR;
  OCMimeCloseFile(&fd, path, 1);
  return st != NOERROR ? st : close_st;
}

// The picture comes either from a file the engine names or from memory, which is first written to
// a temporary file so that both are read and identified the same way.
QSTATUS OCConvertImageBodyPart(OCMimeMsg* msg, OCBodyPart* node) {
  OC_TRY(OCMIMECloseTextStream(msg));
  const CVSTextDescriptor* data = node->entry->data;
  int fd = -1;
  char path[OC_PATH_MAX] = {};
  bool ours = false;
  if (data != nullptr && data->kind == CVS_DATA_FILE && data->data != 0) {
    const char* src = reinterpret_cast<const char*>(data->data);
    // path was zeroed and the copy stops one byte short, so it is terminated even when the source
    // is cut.
    std::strncpy(path, src, OC_PATH_MAX - 1);
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CHLogError(msg->host->ctx, OC_ERR_GENERAL_FILE, "OCFileOpen", __LINE__, __FILE__) | OC_MSG_FAILURE;
  } else {
    fd = OCMimeTempFile(msg, path);
    if (fd < 0) return OC_ERR_GENERAL_FILE | OC_MSG_FAILURE;
    ours = true;
    // Missing data counts as an empty picture: nothing is written, and the part goes out with a
    // header and no content.
    const u32 n = data != nullptr ? data->length : 0;
    const char* p = data != nullptr ? reinterpret_cast<const char*>(data->data) : nullptr;
    for (u32 at = 0; at < n;) {
      // write may take fewer bytes than offered, so the loop goes on from where it stopped. Zero
      // counts as a failure too, or the loop might never end.
      const ssize_t w = ::write(fd, p + at, n - at);
      if (w <= 0) {
        CHLogText(msg->host->ctx, SMLS_LEVEL_MINIMAL, "fwrite incomplete");
        OCMimeCloseFile(&fd, path, 1);
        return OC_ERR_GENERAL_FILE | OC_MSG_FAILURE;
      }
      at += static_cast<u32>(w);
    }
  }
  // The name shown is what follows the last slash of either kind: "/pics/scan1.gif" becomes
  // "scan1.gif".
  const char* base = path;
  for (const char* c = path; *c != 0; ++c)
    if (*c == '/' || *c == '\\') base = c + 1;
  char name[OC_FILE_NAME_MAX + 1];
  std::strncpy(name, base, OC_FILE_NAME_MAX);
  name[OC_FILE_NAME_MAX] = 0;
  start_encoder(msg, node->method, name, static_cast<u32>(std::strlen(name)));
  QSTATUS st = NOERROR;
  // Without MIME headerFlag is 0 on each node, yet the plain lines about the file are still
  // needed, hence the second condition.
  if (node->header.headerFlag == 1 || !msg->switches.mime) {
    // Works on a copy so that the node stays an image. application/octet-stream is the type shown
    // when the host cannot identify the file.
    OCBodyPart shown = *node;
    shown.header.type = OC_STR_APPLICATION;
    shown.header.subtype = OC_STR_OCTET_STREAM;
    st = write_file_header(msg, &shown, FileHeader{path, name, static_cast<u32>(std::strlen(name)), true});
  }
  if (st == NOERROR) st = encode_file(msg, fd, node->method, true);
  const QSTATUS close_st = st == NOERROR ? close_encoder(msg, node->method) : NOERROR;
  if (ours) {
    OCMimeCloseFile(&fd, path, 1);
  } else {
    ::close(fd);  // the engine's own picture file stays
  }
  return st != NOERROR ? st : close_st;
}

// Has the host turn the whole note into a file and sends that as one part. currentDescriptor must
// be set, since its switches and header are read without a check.
QSTATUS OCEncapsulateBody(OCMimeMsg* msg) {
  OC_TRY(OCMIMECloseTextStream(msg));
  const OCRenderDescriptor* d = msg->currentDescriptor;
  if (msg->host->encapsulate == nullptr) {
    CHLogMsg(msg->host->ctx, SMLS_LEVEL_MINIMAL, OC_ERR_ENCAP_NOT_AVAILABLE);
    return OC_ERR_ENCAP_NOT_AVAILABLE | OC_MSG_FAILURE;
  }
  char path[OC_PATH_MAX] = {};
  int fd = OCMimeTempFile(msg, path);
  if (fd < 0) return OC_ERR_GENERAL_FILE | OC_MSG_FAILURE;
  ::close(fd);
  fd = -1;
  ::unlink(path);  // the database is made at the path by its own writer
  QSTATUS st = msg->host->encapsulate(msg->host->user, msg->note, path);
  if (st != NOERROR) {
    CHLogError(msg->host->ctx, st, "Encapsulate2", __LINE__, __FILE__);
    // The host may have left a partial file behind, so the path is removed although nothing is
    // open.
    OCMimeCloseFile(&fd, path, 1);
    return st | OC_MSG_FAILURE;
  }
  fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    OCMimeCloseFile(&fd, path, 1);
    return CHLogError(msg->host->ctx, OC_ERR_GENERAL_FILE, "OCFileOpen", __LINE__, __FILE__) | OC_MSG_FAILURE;
  }
  // Quoted-printable is kept when asked for; every other setting, uuencode included, is sent as
  // base64.
  const u16 method = d->switches.encoding == OC_ENCODING_QP ? OC_METHOD_QP : OC_METHOD_BASE64;
  // When this is the only rendering its header has moved to the message and the flag is 0, so the
  // content starts at once.
  if (d->header.headerFlag == 1) {
    if (msg->multipart) {
      // Level 0 is the boundary of the outer multipart, in which this rendering stands beside the
      // full conversion.
      st = OCWriteBoundaryString(msg, 0);
      if (st == NOERROR) st = OCMimeAppendText(msg, "\r\n");
    }
    if (st == NOERROR) st = OCMimeAppendText(msg, "Content-type: application/");
    if (st == NOERROR) st = OCMimeAppendText(msg, OCMimeString(d->header.subtype));
    if (st == NOERROR) st = OCMimeAppendText(msg, "; \r\n\tname=\"encap2.ond\"\r\nContent-transfer-encoding: ");
    // The encoding named here has to agree with the method passed to encode_file below, so both
    // come from the same variable. The doubled CR LF ends the header.
    if (st == NOERROR) st = OCMimeAppendText(msg, method == OC_METHOD_QP ? "quoted-printable\r\n\r\n" : "base64\r\n\r\n");
  }
  start_encoder(msg, method, nullptr, 0);
  // A header failure carried in st skips the content and the closing output, but still reaches the
  // removal of the file.
  if (st == NOERROR) st = encode_file(msg, fd, method, true);
  const QSTATUS close_st = st == NOERROR ? close_encoder(msg, method) : NOERROR;
  OCMimeCloseFile(&fd, path, 1);
  return st != NOERROR ? st : close_st;
}
