// The inbound writers: paragraphs, text runs with the split rule, the opening paragraph, and
// the two regions that describe a converted body part and present an attached file.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "conversion/cvscfg.h"
#include "conversion/cvsinbound.h"

namespace {

// Writes converted text and regions to an output stream as rich text records. Text goes from its
// own table to the stream's input table and is cut into runs; before each run the split rule may
// begin a new paragraph, judged by the mark and record count kept in the stream. A region's data
// is built and fitted to its size limit first, then the region record, its content and its end
// record follow in that order. Functions that take a stream handle do this work through
// cvsWithLockedStream, and the first error ends the sequence.
constexpr char kDescriptionMarker[] = "|BPDesc|";
// A sign, ten digits and the NUL: -2147483648 is the longest text a 32-bit value can give.
constexpr u32 kDecimalBytes = 12;
constexpr u32 kRunTextMax = RT_WORD_FORM_MAX - 8;

u32 StreamLength(const CVSOutStream* s) { return s->fileBytes + s->used; }

u32 WriteParagraphRecord(CVSOutStream* s) {
  RTWRITER writer;
  if (u32 code = cvsRecordWriterInit(s, &writer); code != 0) return code;
  // Restarts both measures of the split rule. The mark is taken before the record is written, so
  // the record's own bytes count towards the new paragraph, as does the record itself in the count
  // of 1.
  s->paragraphMark = StreamLength(s);
  s->paragraphRecords = 1;
  return RTWriteParagraph(&writer);
}

// Converts length bytes of table `from` into `to`, appended to *out.
u32 ConvertInto(CVSTABLE to, CVSTABLE from, const void* text, u32 length, std::string* out) {
  // Adjacent NULs, or one at either end of a text, leave empty pieces; these succeed here and
  // append nothing.
  if (length == 0) return 0;
  return cvsConvertAppend(to, from, text, length, out);
}

// Text converted piece by piece between its NUL characters, which stay line breaks: the
// character services take a NUL for the end of a text.
u32 ConvertKeepingBreaks(CVSTABLE to, CVSTABLE from, const u8* text, u32 length,
                         std::string* out) {
  if (cvsNlsAppendAscii(to, from, text, length, true, out)) return 0;
  const u32 unit = cvsNlsTerminatorSize(from) == 2 ? 2 : 1;
  u32 piece = 0;
  // Steps by whole units, so in a two-byte table the zero halves of two neighbouring characters
  // are not taken for a NUL. For two-byte "A", NUL, "B" (6 bytes) the NUL is found at 2: bytes 0
  // to 1 are converted, a NUL of the target's width is appended, and piece becomes 4 for the last
  // two bytes.
  for (u32 at = 0; at + unit <= length; at += unit) {
    const bool nul = unit == 1 ? text[at] == 0 : (text[at] == 0 && text[at + 1] == 0);
    if (!nul) continue;
    if (u32 code = ConvertInto(to, from, text + piece, at - piece, out); code != 0) return code;
    out->append(cvsNlsTerminatorSize(to) == 2 ? 2 : 1, '\0');
    piece = at + unit;
  }
  return ConvertInto(to, from, text + piece, length - piece, out);
}

// A text of the application set, without its NUL, cut at a character boundary to at most
// cap bytes.
std::string AppText(CVSTABLE app, std::uintptr_t address, u32 cap) {
  if (address == 0) return std::string();
  const char* text = reinterpret_cast<const char*>(address);
  u32 bytes = 0;
  // A text that cannot be measured is treated as empty, so it does not stop the region from being
  // written.
  if (cvsNlsStringBytes(app, text, 0xFFFFFFFFu, &bytes) != NLS_OK) return std::string();
  const u32 term = cvsNlsTerminatorSize(app);
  u32 length = bytes >= term ? bytes - term : 0;
  if (length > cap) {
    u32 pos = 0;
    // Walks whole characters, so the cut never splits one. With a cap of 16, one single-byte
    // character and then two-byte ones, the walk stops at 15, because the next step would reach
    // 17. A step of 0 ends it too and keeps what was passed.
    while (pos < length) {
      const u32 step = cvsNlsCharBytes(app, text, length, pos);
      if (step == 0 || pos + step > cap) break;
      pos += step;
    }
    length = pos;
  }
  return std::string(text, length);
}

std::string AppTerminated(CVSTABLE app, const std::string& text) {
  return text + std::string(cvsNlsTerminatorSize(app), '\0');
}

u32 WriteRawRecords(CVSOutStream* s, const u8* data, u32 size) {
  RTWRITER writer;
  if (u32 code = cvsRecordWriterInit(s, &writer); code != 0) return code;
  if (size == 0) return 0;
  return cvsOutStreamAppend(s, data, size, TRUE);
}

u32 WriteRegionBegin(CVSOutStream* s, u16 kind, u32 options, const std::string& data) {
  RTWRITER writer;
  if (u32 code = cvsRecordWriterInit(s, &writer); code != 0) return code;
  return RTWriteRegion(&writer, RT_REGION, kind, options, data.data(),
                       static_cast<u32>(data.size()));
}

u32 WriteRecordOnly(CVSOutStream* s, u16 signature) {
  RTWRITER writer;
  if (u32 code = cvsRecordWriterInit(s, &writer); code != 0) return code;
  return RTWriteRecord(&writer, signature, nullptr, 0);
}

// One run of already converted text (output set); counts a record when it has text.
u32 WriteConvertedRun(CVSOutStream* s, u32 font, const u8* text, u32 length) {
  // This must come before the run's writer is set up, since it may write a paragraph record of its
  // own; the run then belongs to the new paragraph.
  if (u32 code = cvsApplySplitRule(s); code != 0) return code;
  RTWRITER writer;
  if (u32 code = cvsRecordWriterInit(s, &writer); code != 0) return code;
  if (u32 code = RTWriteText(&writer, font, text, length); code != 0) return code;
  // Empty runs do not bring the record limit nearer, though the bytes they add still count towards
  // the byte limit.
  if (length > 0) ++s->paragraphRecords;
  return 0;
}

// Converted text in as many runs as its length needs, each cut at a character boundary.
u32 WriteConvertedText(CVSOutStream* s, u32 font, const u8* text, u32 length) {
  // Empty text still gives one empty run carrying the font.
  if (length == 0) return WriteConvertedRun(s, font, nullptr, 0);
  u32 done = 0;
  while (done < length) {
    u32 piece = length - done;
    if (piece > kRunTextMax) {
      piece = 0;
      while (true) {
        const u32 step = cvsNlsCharBytes(s->tableInput, text + done, length - done, piece);
        if (step == 0 || piece + step > kRunTextMax) break;
        piece += step;
      }
      // Not even one character could be stepped over, so the cut falls at the byte limit. A piece
      // of 0 would leave done unchanged and the outer loop would never end.
      if (piece == 0) piece = kRunTextMax;
    }
    if (u32 code = WriteConvertedRun(s, font, text + done, piece); code != 0) return code;
    done += piece;
  }
  return 0;
}

u32 TextRun(CVSOutStream* s, u32 font, const void* text, u32 length, CVSTABLE table) {
  if (text == nullptr || length == 0) return WriteConvertedRun(s, font, nullptr, 0);
  // Conversion comes before cutting, because the run limit applies to the output bytes, whose
  // number can differ from that of the source.
  std::string converted;
  if (u32 code = ConvertKeepingBreaks(s->tableInput, table, static_cast<const u8*>(text), length,
                                      &converted);
      code != 0) {
    return code;
  }
  return WriteConvertedText(s, font, reinterpret_cast<const u8*>(converted.data()),
                            static_cast<u32>(converted.size()));
}

// The marker part in set 31: "|BPDesc|" and the four numbers, each with its NUL.
u32 MarkerPart(const CVSStyleRecord& style, std::string* out) {
  // valueB passes through 16 bits with its sign, so 0xFFFF is written as -1.
  const i32 numbers[4] = {static_cast<i32>(style.partType), static_cast<i32>(style.valueA),
                          static_cast<i16>(style.valueB), static_cast<i32>(style.valueC)};
  // sizeof takes in the literal's own NUL, so the marker ends like the numbers after it. The
  // values 10, 0, 0xFFFF and 2 give the marker, "10", "0", "-1" and "2", each closed by one NUL.
  out->assign(kDescriptionMarker, sizeof kDescriptionMarker);
  for (i32 number : numbers) {
    char text[kDecimalBytes];
    if (u32 code = cvsDecimalText(number, text, sizeof text); code != 0) return code;
    out->append(text, std::strlen(text) + 1);
  }
  return 0;
}

// The description's data in the output set, its texts cut to cap bytes each.
u32 DescriptionData(CVSOutStream* s, const CVSStyleRecord& style, u32 cap, std::string* out) {
  // The data is gathered in the application table and converted once at the end. Its order is
  // description with line end, second text, marker part, then description, display, file and
  // second text again. The first description has no NUL before the line end, so the two form one
  // text.
  const CVSTABLE app = s->tableApp;
  const std::string description = AppText(app, style.text[0], cap);
  const std::string second = AppText(app, style.text[1], cap);
  const std::string display = AppText(app, style.text[2], cap);
  const std::string file = AppText(app, style.text[3], cap);
  u8 line_end[CVS_LINE_END_BYTES] = {};
  if (u32 code = cvsConfigGet(s->session, gnkCVSSELLineEnd, line_end, sizeof line_end);
      code != 0) {
    return code;
  }
  u32 line_end_bytes = 0;
  // Counts two-byte units up to a zero unit, since the line end is converted from table160 below:
  // 0D 00 0A 00 gives 4. The bound keeps the second byte of each unit inside the array.
  while (line_end_bytes + 1 < sizeof line_end &&
         (line_end[line_end_bytes] != 0 || line_end[line_end_bytes + 1] != 0)) {
    line_end_bytes += 2;
  }
  std::string data = description;
  if (u32 code = ConvertInto(app, s->table160, line_end, line_end_bytes, &data); code != 0) {
    return code;
  }
  data += AppTerminated(app, second);
  std::string marker;
  if (u32 code = MarkerPart(style, &marker); code != 0) return code;
  if (u32 code = ConvertKeepingBreaks(app, s->table31,
                                      reinterpret_cast<const u8*>(marker.data()),
                                      static_cast<u32>(marker.size()), &data);
      code != 0) {
    return code;
  }
  data += AppTerminated(app, description) + AppTerminated(app, display) +
          AppTerminated(app, file) + AppTerminated(app, second);
  // FittingData may call again with a smaller cap, and conversion appends, so the earlier try has
  // to go.
  out->clear();
  return ConvertKeepingBreaks(s->tableInput, app, reinterpret_cast<const u8*>(data.data()),
                              static_cast<u32>(data.size()), out);
}

// Region data that fits the 16-bit length: the texts are cut, never the length wrapped.
template <typename Build>
u32 FittingData(Build build, std::string* out) {
  u32 cap = 0xFFFFFFFFu;
  while (true) {
    if (u32 code = build(cap, out); code != 0) return code;
    if (out->size() <= CVS_REGION_DATA_MAX) return 0;
    // The first try is uncut. After that each text may have a sixth of the limit, and half as much
    // on each further try; with a limit of 60000 the caps would be 10000, 5000, 2500 and so on.
    // The cap counts application bytes but the limit counts output bytes, so one cut may not be
    // enough.
    cap = cap == 0xFFFFFFFFu ? CVS_REGION_DATA_MAX / 6 : cap / 2;
    if (cap < 16) return gnkCVSErrFailure;
  }
}

bool IsTextPart(u32 format) { return format == 10 || format == 13 || format == 14 || format == 20; }

u32 BodyPartHeader(CVSOutStream* s, const CVSStyleRecord& style) {
  std::string data;
  // Data and picture are both obtained before the region begins, so a failure in either leaves no
  // opened region in the stream.
  if (u32 code = FittingData(
          [&](u32 cap, std::string* out) { return DescriptionData(s, style, cap, out); }, &data);
      code != 0) {
    return code;
  }
  const u8* picture = nullptr;
  u32 picture_size = 0;
  if (u32 code = cvsResGetData(IsTextPart(style.partType) ? CVS_RES_DATA_TEXT_PART
                                                          : CVS_RES_DATA_OTHER_PART,
                               &picture, &picture_size);
      code != 0) {
    return code;
  }
  if (u32 code = WriteRegionBegin(s, RT_REGION_DESCRIPTION, RT_REGION_OPTIONS_DESCRIPTION, data);
      code != 0) {
    return code;
  }
  if (u32 code = WriteConvertedRun(s, RT_FONT_PLAIN, nullptr, 0); code != 0) return code;
  if (u32 code = WriteRawRecords(s, picture, picture_size); code != 0) return code;
  if (u32 code = WriteRecordOnly(s, RT_REGION_END); code != 0) return code;
  if (u32 code = WriteConvertedRun(s, RT_FONT_PLAIN, nullptr, 0); code != 0) return code;
  // A text part gets a new paragraph after its header, while other parts go on in the present one.
  return IsTextPart(style.partType) ? WriteParagraphRecord(s) : 0;
}

u32 FileItemData(CVSOutStream* s, const char* display_name, const char* file_name, u32 cap,
                 std::string* out) {
  const CVSTABLE app = s->tableApp;
  // The file name comes first here, the reverse of the parameter order.
  const std::string data =
      AppTerminated(app, AppText(app, reinterpret_cast<std::uintptr_t>(file_name), cap)) +
      AppTerminated(app, AppText(app, reinterpret_cast<std::uintptr_t>(display_name), cap));
  out->clear();
  return ConvertKeepingBreaks(s->tableInput, app, reinterpret_cast<const u8*>(data.data()),
                              static_cast<u32>(data.size()), out);
}

u32 FileItem(CVSOutStream* s, const char* display_name, const char* file_name, const u8* picture,
             u32 picture_length) {
  std::string data;
  if (u32 code = FittingData(
          [&](u32 cap, std::string* out) {
            return FileItemData(s, display_name, file_name, cap, out);
          },
          &data);
      code != 0) {
    return code;
  }
  const char16_t* heading16 = nullptr;
  u32 heading_units = 0;
  if (u32 code = cvsResGetString(CVS_RES_FILE_HEADING, &heading16, &heading_units); code != 0) {
    return code;
  }
  std::string heading;
  // The heading is counted in 16-bit units and conversion takes bytes, hence the doubling.
  if (u32 code = ConvertInto(s->tableApp, s->table160, heading16, heading_units * 2, &heading);
      code != 0) {
    return code;
  }
  // The visible name is cut separately from the region data, so a smaller cap found by FittingData
  // does not shorten it.
  heading += AppText(s->tableApp, reinterpret_cast<std::uintptr_t>(display_name),
                     CVS_REGION_DATA_MAX);
  if (u32 code = WriteRegionBegin(s, RT_REGION_FILE, RT_REGION_OPTIONS_FILE, data); code != 0) {
    return code;
  }
  if (u32 code = WriteRawRecords(s, picture, picture_length); code != 0) return code;
  if (u32 code = TextRun(s, RT_FONT_PLAIN, heading.data(), static_cast<u32>(heading.size()),
                         s->tableApp);
      code != 0) {
    return code;
  }
  if (u32 code = WriteRecordOnly(s, RT_REGION_END); code != 0) return code;
  return WriteConvertedRun(s, RT_FONT_PLAIN, nullptr, 0);
}

}  // namespace

u32 cvsApplySplitRule(CVSOutStream* s) {
  // Tested before a run is written, so a paragraph may pass the byte limit by its last run. The
  // count starts at 1 for the paragraph record: with a limit of 100, the hundredth text run sees
  // 100 and stays, and the next sees 101 and splits.
  if (s->paragraphRecords > CVS_SPLIT_RECORDS ||
      StreamLength(s) - s->paragraphMark > CVS_SPLIT_BYTES) {
    return WriteParagraphRecord(s);
  }
  return 0;
}

u32 cvsStreamTextRun(CVSOutStream* s, u32 font, const u8* text, u32 length) {
  return WriteConvertedText(s, font, text, length);
}

u32 cvsStreamParagraph(CVSOutStream* s) { return WriteParagraphRecord(s); }

u32 cvsWriteParagraph(CVSHANDLE stream) {
  return cvsWithLockedStream(stream, [](CVSOutStream* s) { return WriteParagraphRecord(s); });
}

u32 cvsWriteTextRun(CVSHANDLE stream, u32 font, const void* text, u32 length, CVSTABLE table) {
  return cvsWithLockedStream(stream,
                    [&](CVSOutStream* s) { return TextRun(s, font, text, length, table); });
}

// Copies the session out under the lock, because the definition is built from it after the lock is
// given back.
u32 cvsWriteOpeningParagraph(CVSHANDLE stream) {
  CVSHANDLE session = CVSHANDLE_NONE;
  if (u32 code = cvsWithLockedStream(stream,
                            [&](CVSOutStream* s) {
                              session = s->session;
                              return WriteParagraphRecord(s);
                            });
      code != 0) {
    return code;
  }
  u8 definition[RT_PARADEF_LENGTH];
  if (u32 code = cvsBuildParaDefRecord(session, definition); code != 0) {
    // Passes the error through the locked stream, so it takes the same path as a failed write.
    return cvsWithLockedStream(stream, [code](CVSOutStream*) { return code; });
  }
  return cvsWriteParaDef(stream, definition);
}

// Works like cvsWriteTextOpening, but with a definition the caller has already built. That
// definition is required even when the style asks for no opening paragraph.
u32 cvsWriteTextOpeningDefined(CVSHANDLE stream, const CVSStyleRecord* style, u32 flags,
                               const u8* definition) {
  if (definition == nullptr) return gnkCVSErrFailure;
  if (style != nullptr && (style->valueC & gnkCVSStyleOpeningParagraph) ==
                              gnkCVSStyleOpeningParagraph) {
    if (u32 code = cvsWriteParagraph(stream); code != 0) return code;
    if (u32 code = cvsWriteParaDef(stream, definition); code != 0) return code;
  }
  // Comparing with the whole constant means that every bit of it must be set, not just one.
  if ((flags & gnkCVSConvNoPartHeader) == gnkCVSConvNoPartHeader) return 0;
  return cvsWriteBodyPartHeader(stream, style);
}

u32 cvsWriteBodyPartHeader(CVSHANDLE stream, const CVSStyleRecord* style) {
  if (style == nullptr) return 0;
  return cvsWithLockedStream(stream, [style](CVSOutStream* s) { return BodyPartHeader(s, *style); });
}

u32 cvsWriteFileItem(CVSHANDLE stream, const char* display_name, const char* file_name,
                     const u8* picture, u32 picture_length) {
  if (stream == CVSHANDLE_NONE) return gnkCVSErrFailure;
  // The missing values are reported from inside the locked call, so this error goes through the
  // stream as well. Only a missing stream returns directly.
  const bool missing = display_name == nullptr || file_name == nullptr || picture == nullptr;
  return cvsWithLockedStream(stream, [&](CVSOutStream* s) {
    return missing ? gnkCVSErrInvalidParameter
                   : FileItem(s, display_name, file_name, picture, picture_length);
  });
}

u32 cvsDecimalText(i32 value, char* buffer, u32 size) {
  if (buffer == nullptr) return gnkCVSErrFailure;
  char digits[kDecimalBytes];
  u32 n = 0;
  // Widened so that the most negative value has a magnitude.
  std::int64_t magnitude = value < 0 ? -static_cast<std::int64_t>(value) : value;
  // Digits come out lowest first, and the loop runs at least once, so 0 gives "0". For -305 it
  // stores 5, 0, 3; the size needed is 3 + 1 + 1 = 5, and the digits are then copied backwards
  // after the sign.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  const u32 needed = n + (value < 0 ? 1 : 0) + 1;
  // Checked before the first write, so a buffer that is too small stays untouched.
  if (needed > size) return gnkCVSErrFailure;
  u32 at = 0;
  if (value < 0) buffer[at++] = '-';
  while (n > 0) buffer[at++] = digits[--n];
  buffer[at] = '\0';
  return 0;
}

u32 cvsFinishStream(CVSHANDLE stream, u32 code, CVSTextDescriptor* retdescriptor) {
  if (retdescriptor == nullptr) return gnkCVSErrFailure;
  *retdescriptor = CVSTextDescriptor{CVS_DATA_MEMORY, 0, 0};
  if (stream == CVSHANDLE_NONE) return code != 0 ? code : gnkCVSErrFailure;
  // After a failure the stream is released with the code and still destroyed. Its result goes to a
  // throwaway descriptor, so the caller gets the first error and an empty memory descriptor.
  if (code != 0) {
    CVSOutStream* s = nullptr;
    if (cvsOutStreamLock(stream, &s) == 0) {
      cvsOutStreamRelease(s, code);
      cvsOutStreamUnlock(stream);
    }
    CVSTextDescriptor ignored{};
    cvsOutStreamDestroy(stream, &ignored);
    return code;
  }
  return cvsOutStreamDestroy(stream, retdescriptor);
}

u32 cvsWriteTextOpening(CVSHANDLE stream, const CVSStyleRecord* style, u32 flags) {
  if (style != nullptr && (style->valueC & gnkCVSStyleOpeningParagraph) ==
                              gnkCVSStyleOpeningParagraph) {
    if (u32 code = cvsWriteOpeningParagraph(stream); code != 0) return code;
  }
  if ((flags & gnkCVSConvNoPartHeader) == gnkCVSConvNoPartHeader) return 0;
  return cvsWriteBodyPartHeader(stream, style);
}
