// The inbound converter's entries into the engine: text into the platform text set, plain and
// enriched text into rich text, attached files into their file item, and the settings the
// inbound side reads.
#include "conversion/cvscfg.h"
#include "conversion/cvsinbound.h"
#include "conversion/cvsplainascii.h"
#include "conversion/cvsresult.h"

namespace {

// These three masks are what each entry accepts. A flag outside its entry's mask is answered with
// gnkCVSErrInvalidFlag, so gnkCVSConvRelativeIndent passes for text but not for an attached file.
constexpr u32 kQFormatFlags = gnkCVSConvToFile | gnkCVSConvUnsupported;
constexpr u32 kTextFlags =
    gnkCVSConvToFile | gnkCVSConvMaySpill | gnkCVSConvNoPartHeader | gnkCVSConvRelativeIndent;
constexpr u32 kFileFlags = gnkCVSConvToFile | gnkCVSConvMaySpill | gnkCVSConvNoPartHeader;

// Flags made only of the allowed combinations (each with its 0x10000000 marker).
bool FlagsAllowed(u32 flags, u32 allowed) { return (flags & ~allowed) == 0; }

// Compares with the whole flag, because every flag carries the same marker bit: with only
// gnkCVSConvMaySpill set, flags & gnkCVSConvToFile is already nonzero through the marker, and a
// plain nonzero test would report a flag that was not given.
bool Has(u32 flags, u32 flag) { return (flags & flag) == flag; }

// A file as input forces a file as output whatever the flags say, and gnkCVSConvToFile wins when
// gnkCVSConvMaySpill is given too.
u32 OutputMode(u16 input_kind, u32 flags) {
  if (input_kind == CVS_DATA_FILE || Has(flags, gnkCVSConvToFile)) return CVS_OUT_FILE;
  return Has(flags, gnkCVSConvMaySpill) ? CVS_OUT_MEMORY_THEN_FILE : CVS_OUT_MEMORY;
}

// Frees an intermediate text (its file deleted for kind 1) and clears it.
u32 ReleaseText(CVSHANDLE session, CVSTextDescriptor* text) {
  if (text == nullptr) return gnkCVSErrFailure;
  // An empty descriptor is success, so error paths may release a text that was never filled or has
  // already been released.
  if (text->data == 0) return 0;
  const CMHANDLE block = static_cast<CMHANDLE>(text->data);
  u32 first = 0;
  if (text->kind == CVS_DATA_FILE) {
    void* name = nullptr;
    // For a file the block holds its name, so the file must be deleted before the block is freed.
    // When the lock or the delete fails the block is still freed, and the first error is the one
    // returned.
    cvsKeepFirst(&first, cvsMemLock(block, &name));
    if (name != nullptr) {
      cvsKeepFirst(&first, cvsFileDelete(session, static_cast<const char*>(name)));
      cvsMemUnlock(block);
    }
  }
  cvsKeepFirst(&first, cvsMemFree(block));
  *text = CVSTextDescriptor{CVS_DATA_MEMORY, 0, 0};
  return first;
}

// Wraps a produced descriptor into a result object; without one it is released.
u32 WrapResult(CVSHANDLE session, CVSTextDescriptor* produced, CVSHANDLE* retresult) {
  // On success the result object holds the block, and the descriptor is emptied so that a later
  // ReleaseText cannot free it a second time. On failure the caller gets the creation error, not
  // one from the release.
  if (u32 code = cvsBlockCapsuleCreate(session, produced, retresult); code != 0) {
    ReleaseText(session, produced);
    return code;
  }
  *produced = CVSTextDescriptor{CVS_DATA_MEMORY, 0, 0};
  return 0;
}

// The input in set `from` converted by the session's tables into `to`.
u32 ConvertCharSet(CVSHANDLE session, const CVSTextDescriptor* input, u16 from, u16 to,
                   u32 flags, CVSTextDescriptor* retconverted) {
  CVSTABLE from_table = CVSTABLE_NONE, to_table = CVSTABLE_NONE;
  u32 code = cvsCharTableGet(session, from, &from_table);
  if (code == 0) code = cvsCharTableGet(session, to, &to_table);
  if (code == 0) code = cvsConvertItem(session, input, from_table, to_table, flags, retconverted);
  // Both drops run on every path, including when the second table could not be fetched. They are
  // handed code, so the test that releases the converted text has to come after them. Callers can
  // therefore return on an error without releasing anything themselves.
  cvsCharTableDrop(session, &from_table, &code);
  cvsCharTableDrop(session, &to_table, &code);
  if (code != 0) ReleaseText(session, retconverted);
  return code;
}

// The working text with its style runs merged in as style codes (selector 64 is 2).
u32 MergeStyleRuns(CVSHANDLE session, const CVSTextDescriptor* runs, CVSTextDescriptor* working) {
  // No runs, an empty text or a working text kept in a file means there is nothing to merge: the
  // text stays as it is and the conversion goes on.
  if (runs == nullptr || runs->length == 0 || runs->data == 0 || working->data == 0 ||
      working->kind != CVS_DATA_MEMORY) {
    return 0;
  }
  CVSInStyle style{};
  if (u32 code = cvsInStyleInit(session, &style); code != 0) return code;
  if (style.mode != 2) return 0;
  const CMHANDLE block = static_cast<CMHANDLE>(working->data);
  void* address = nullptr;
  if (u32 code = cvsMemLock(block, &address); code != 0) return code;
  CVSTextDescriptor merged{};
  // The two inputs differ in form: working->data is a block handle that must be locked, while
  // runs->data is used directly as an address. Length is in bytes and the merge wants 16-bit
  // units, so 10 bytes are passed as 5.
  const u32 code = cvsStyleCodeMerge(session, &style, static_cast<const char16_t*>(address),
                                     working->length / 2, reinterpret_cast<const u8*>(runs->data),
                                     runs->length, &merged);
  cvsMemUnlock(block);
  if (code != 0) return code;
  // The old text is given up only once the merge has succeeded. After a failure working is
  // unchanged and still the caller's to release.
  ReleaseText(session, working);
  *working = merged;
  return 0;
}

// Bridges two meanings of data: in working it is a block handle, while the converters expect an
// address, so they get a copy of the descriptor holding the locked address. This serves both
// kinds, as the block holds either the text or the file's name. An empty text is passed with a
// null address. Any part type other than gnkCVSPartText goes to the enriched converter, so the
// caller must have rejected other types before.
u32 ConvertWorkingText(CVSHANDLE session, const CVSTextDescriptor& working,
                       const CVSStyleRecord* style, u32 flags, u32 mode,
                       CVSTextDescriptor* retproduced) {
  void* address = nullptr;
  if (working.data != 0) {
    if (u32 code = cvsMemLock(static_cast<CMHANDLE>(working.data), &address); code != 0) {
      return code;
    }
  }
  const CVSTextDescriptor text{working.kind, working.length,
                               reinterpret_cast<std::uintptr_t>(address)};
  const u32 code = style->partType == gnkCVSPartText
                       ? cvsTextToRichText(session, &text, style, flags, mode, retproduced)
                       : cvsEnrichedToRichText(session, &text, style, flags, mode, retproduced);
  if (address != nullptr) cvsMemUnlock(static_cast<CMHANDLE>(working.data));
  return code;
}

// Reads a selector whose value is a single u32; the size passed along is that of the caller's
// variable.
u32 ReadSelector(CVSHANDLE session, u32 selector, u32* retvalue) {
  if (retvalue == nullptr) return gnkCVSErrInvalidParameter;
  return cvsConfigGet(session, selector, retvalue, sizeof *retvalue);
}

// The picture's record stream: imported, or the resource file's; 2 leading bytes skipped.
u32 FilePicture(CVSHANDLE session, const CVSTextDescriptor* picture, CVSTextDescriptor* imported,
                const u8** retrecords, u32* retlength) {
  const u8* data = nullptr;
  u32 size = 0;
  if (picture != nullptr) {
    if (u32 code = cvsPictureImport(session, picture, CVS_PICTURE_DEFAULT, CVS_PICTURE_BYTES,
                                    imported);
        code != 0) {
      return code;
    }
    void* address = nullptr;
    if (imported->data != 0) {
      if (u32 code = cvsMemLock(static_cast<CMHANDLE>(imported->data), &address); code != 0) {
        // Releasing also clears imported, which keeps the caller's rule true: a nonzero
        // imported->data means a block that is still locked.
        ReleaseText(session, imported);
        return code;
      }
    }
    data = static_cast<const u8*>(address);
    size = imported->length;
  } else if (u32 code = cvsResGetData(CVS_RES_DATA_FILE_PICTURE, &data, &size); code != 0) {
    return code;
  }
  // The block stays locked on success, since the returned records point into it, and also on this
  // failure; the caller unlocks and releases it in both cases. Exactly 2 bytes are accepted and
  // give an empty record stream, 1 byte is an error.
  if (data == nullptr || size < 2) return gnkCVSErrFailure;
  *retrecords = data + 2;
  *retlength = size - 2;
  return 0;
}

}  // namespace

u32 gnCVSConvertCharSetToQFormat(CVSHANDLE session, const CVSTextDescriptor* input, u16 charset,
                                 u32 flags, CVSHANDLE* retresult) {
  if (input == nullptr || retresult == nullptr) return gnkCVSErrInvalidParameter;
  *retresult = CVSHANDLE_NONE;
  if (!FlagsAllowed(flags, kQFormatFlags)) return gnkCVSErrInvalidFlag;
  CVSTextDescriptor converted{};
  if (u32 code = ConvertCharSet(session, input, charset, CVS_SET_QMCS, flags, &converted);
      code != 0) {
    return code;
  }
  return WrapResult(session, &converted, retresult);
}

u32 gnCVSConvertTextToRichText(CVSHANDLE session, const CVSTextDescriptor* input,
                               const CVSTextDescriptor* style_runs, const CVSStyleRecord* style,
                               u32 flags, CVSHANDLE* retresult) {
  if (session == CVSHANDLE_NONE) return gnkCVSErrInvalidHandle;
  if (input == nullptr || style == nullptr || retresult == nullptr) {
    return gnkCVSErrInvalidParameter;
  }
  *retresult = CVSHANDLE_NONE;
  if (!FlagsAllowed(flags, kTextFlags)) return gnkCVSErrInvalidFlag;
  const u32 mode = OutputMode(input->kind, flags);
  CVSTextDescriptor produced{};
  bool taken = false;
  // The ASCII converter is tried first. When it sets taken, produced is already the finished rich
  // text and the working text is never built; otherwise the general route below runs, by way of
  // set CVS_SET_UNICODE.
  if (u32 code = cvsAsciiTextToRichText(session, input, style, flags, mode, &taken, &produced);
      code != 0 || taken) {
    if (code != 0) return code;
    return WrapResult(session, &produced, retresult);
  }
  CVSTextDescriptor working{};
  // The style record's valueB gives the character set of the input.
  u32 code = ConvertCharSet(session, input, style->valueB, CVS_SET_UNICODE, flags, &working);
  if (code == 0) code = MergeStyleRuns(session, style_runs, &working);
  // Needed before ConvertWorkingText, which tells only plain text from everything else and would
  // treat an unknown type as enriched.
  if (code == 0 && style->partType != gnkCVSPartText && style->partType != gnkCVSPartEnriched) {
    code = gnkCVSErrInvalidType;
  }
  if (code == 0) code = ConvertWorkingText(session, working, style, flags, mode, &produced);
  // Runs on every path. An error while releasing the working text turns a finished conversion into
  // a failure, and the rich text is then dropped as well.
  cvsKeepFirst(&code, ReleaseText(session, &working));
  if (code != 0) {
    ReleaseText(session, &produced);
    return code;
  }
  return WrapResult(session, &produced, retresult);
}

u32 gnCVSConvertFileToRichText(CVSHANDLE session, const CVSTextDescriptor* picture,
                               const CVSStyleRecord* style, u32 flags, CVSHANDLE* retresult) {
  if (retresult == nullptr) return gnkCVSErrInvalidParameter;
  *retresult = CVSHANDLE_NONE;
  if (session == CVSHANDLE_NONE) return gnkCVSErrInvalidSession;
  if (style == nullptr) return gnkCVSErrInvalidParameter;
  if (!FlagsAllowed(flags, kFileFlags)) return gnkCVSErrInvalidFlag;
  if (style->partType != gnkCVSPartFile) return gnkCVSErrInvalidType;
  // A null picture is valid and selects the picture from the resource file, but a descriptor
  // without data is refused.
  if (picture != nullptr && picture->data == 0) return gnkCVSErrInvalidParameter;
  const u32 mode = OutputMode(picture != nullptr ? picture->kind : CVS_DATA_MEMORY, flags);
  CVSTextDescriptor imported{};
  const u8* records = nullptr;
  u32 length = 0;
  u32 code = FilePicture(session, picture, &imported, &records, &length);
  CVSHANDLE stream = CVSHANDLE_NONE;
  if (code == 0) code = cvsOutStreamCreate(session, mode, 2, FALSE, &stream);
  if (code == 0) code = cvsWriteTextOpening(stream, style, flags);
  if (code == 0) {
    // The style record's text[2] is the display name and text[3] the file name. The records may
    // lie in the imported picture's block, which is why it is unlocked only further down.
    code = cvsWriteFileItem(stream, reinterpret_cast<const char*>(style->text[2]),
                            reinterpret_cast<const char*>(style->text[3]), records, length);
  }
  CVSTextDescriptor produced{};
  // Called after a failed step too, because the stream has to be destroyed once it was created;
  // code goes in and comes back as the result.
  if (stream != CVSHANDLE_NONE) code = cvsFinishStream(stream, code, &produced);
  // Data is zero when the picture came from the resource file, and then there is nothing to unlock
  // or free. Otherwise the lock taken in FilePicture ends here, before the block is freed.
  if (imported.data != 0) {
    cvsMemUnlock(static_cast<CMHANDLE>(imported.data));
    cvsKeepFirst(&code, ReleaseText(session, &imported));
  }
  if (code != 0) {
    ReleaseText(session, &produced);
    return code;
  }
  return WrapResult(session, &produced, retresult);
}

// Like the two getters after it, reads one inbound selector; a null retvalue is refused in
// ReadSelector, and any other error is the one cvsConfigGet returns.
u32 gnCVSGetLineMode(CVSHANDLE session, u32* retvalue) {
  return ReadSelector(session, gnkCVSSELInbound32, retvalue);
}

u32 gnCVSGetGroupingRules(CVSHANDLE session, u32* retvalue) {
  return ReadSelector(session, gnkCVSSELInbound33, retvalue);
}

u32 gnCVSGetPictureType(CVSHANDLE session, u32* retvalue) {
  return ReadSelector(session, gnkCVSSELInbound52, retvalue);
}
