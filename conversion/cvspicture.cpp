// Picture import: a graphics file handed to the picture filter of its type, a shared object
// loaded from the filters' fixed directory by absolute path, which writes the picture as
// rich-text records into a temporary file of the work path.
//
// Filter names are checked ([a-z0-9]{1,15}) and the directory must be absolute, so that no
// library search path or name from outside decides what is loaded.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "conversion/cvscfg.h"
#include "conversion/cvsinbound.h"
#include "platform/proc/proc.h"

namespace {

// Settles the picture type, makes sure the picture is in a file, and runs the matching filter on
// that file and a new temporary output file. The result is either the output file's name or its
// bytes in a memory block. cvsPictureImport drives these steps and deletes the temporary files
// that are not part of the result. The filter directory is shared by the whole process, so it must
// not be changed while another thread imports.
constexpr u32 kNameMax = 15;

std::string& DirectoryOverride() {
  static std::string directory;
  return directory;
}

std::string FilterDirectory() {
  return DirectoryOverride().empty() ? OSProgramDirectory() : DirectoryOverride();
}

// Explicit ranges keep the test independent of the locale, and a slash or dot cannot pass.
bool ValidFilterName(const char* name) {
  const std::size_t length = std::strlen(name);
  if (length == 0 || length > kNameMax) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The picture type with the default (type 1) settled through selector 52.
u32 SettleType(CVSHANDLE session, u32 type, u32* retsettled) {
  if (type == CVS_PICTURE_DEFAULT) {
    u32 code = 0;
    const u32 configured = cvsConfigGetU32(session, gnkCVSSELInbound52, &code);
    if (code != 0) return code;
    if (configured < 1 || configured > 4) return gnkCVSErrFailure;
    // The setting counts from 1, so 3 gives CVS_PICTURE_PCX + 2. The range check below covers this
    // value too.
    type = CVS_PICTURE_PCX + configured - 1;
  }
  if (type != CVS_PICTURE_PCX_OLD && (type < CVS_PICTURE_PCX || type > CVS_PICTURE_GIF)) {
    return gnkCVSErrInvalidType;
  }
  *retsettled = type;
  return 0;
}

const char* FilterName(u32 type) {
  switch (type) {
    case CVS_PICTURE_TIFF: return "qitiff";
    case CVS_PICTURE_JPEG: return "qijpeg";
    case CVS_PICTURE_GIF: return "qigif";
    // Takes both CVS_PICTURE_PCX and CVS_PICTURE_PCX_OLD, the only other types SettleType lets
    // through.
    default: return "qipcx";
  }
}

u32 RunFilter(const char* name, const char* output, const char* input) {
  const std::string directory = FilterDirectory();
  if (!ValidFilterName(name) || directory.empty() || directory[0] != '/') {
    return gnkCVSErrFileOpenFailure;
  }
  // Directory "/opt/app" and name "qigif" give "/opt/app/libqigif.so"; with a slash in the path
  // dlopen does no search.
  const std::string path = directory + "/lib" + name + ".so";
  // RTLD_NOW makes an unresolved function fail here, not in the middle of the filter's work;
  // RTLD_LOCAL keeps the filter's symbols from libraries loaded later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return gnkCVSErrFileOpenFailure;
  auto entry = reinterpret_cast<CVSPictureFilterEntry>(dlsym(library, CVS_FILTER_ENTRY));
  u32 code = gnkCVSErrFailure;
  if (entry != nullptr) code = entry(output, CVS_FILTER_MODE, 0, 0, input) == 0 ? 0 : code;
  // entry must not be used after this; each import loads the filter anew.
  dlclose(library);
  return code;
}

// A picture in memory written into a new temporary file.
u32 WriteInput(CVSHANDLE session, const CVSTextDescriptor* picture, char* name) {
  CSFILHANDLE file = CSFIL_NO_HANDLE;
  if (u32 code = cvsTempFileCreate(session, 2, name, &file); code != 0) return code;
  // For an incoming picture data is the address of the bytes, while in the descriptors returned
  // from here it is a memory handle.
  u32 code = cvsFileWrite(file, reinterpret_cast<const void*>(picture->data), picture->length);
  cvsKeepFirst(&code, cvsFileClose(file));
  return code;
}

u32 BlockOf(const void* data, u32 length, CMHANDLE* retblock) {
  if (u32 code = cvsMemAlloc(length == 0 ? 1 : length, retblock); code != 0) return code;
  void* address = nullptr;
  if (u32 code = cvsMemLock(*retblock, &address); code != 0) {
    cvsMemFree(*retblock);
    *retblock = CMHANDLE_NONE;
    return code;
  }
  if (length > 0) std::memcpy(address, data, length);
  return cvsMemUnlock(*retblock);
}

u32 ReadOutput(CVSHANDLE session, const char* name, CVSTextDescriptor* result) {
  CSFILHANDLE file = CSFIL_NO_HANDLE;
  if (u32 code = cvsFileOpen(session, name, &file); code != 0) return code;
  u32 size = 0;
  u32 code = cvsFileGetSize(file, &size);
  if (code == 0) code = cvsFileSeek(file, 0);
  CMHANDLE block = CMHANDLE_NONE;
  // An empty output still gets a block, of one byte, while the result's length stays 0.
  if (code == 0) code = cvsMemAlloc(size == 0 ? 1 : size, &block);
  void* address = nullptr;
  if (code == 0) code = cvsMemLock(block, &address);
  if (code == 0 && size > 0) code = cvsFileRead(file, address, size);
  if (address != nullptr) cvsMemUnlock(block);
  cvsKeepFirst(&code, cvsFileClose(file));
  if (code != 0) {
    if (block != CMHANDLE_NONE) cvsMemFree(block);
    return code;
  }
  *result = CVSTextDescriptor{CVS_DATA_MEMORY, size, block};
  return 0;
}

}  // namespace

// Null or an empty string brings back the program's directory. A relative path is stored as given,
// but RunFilter then refuses every import with gnkCVSErrFileOpenFailure.
void cvsPictureSetFilterDirectory(const char* directory) {
  DirectoryOverride() = directory != nullptr ? directory : "";
}

u32 cvsPictureImport(CVSHANDLE session, const CVSTextDescriptor* picture, u32 type,
                     u32 result_kind, CVSTextDescriptor* retresult) {
  if (picture == nullptr || retresult == nullptr || picture->data == 0 ||
      (result_kind != CVS_PICTURE_BYTES && result_kind != CVS_PICTURE_NAME)) {
    return gnkCVSErrInvalidParameter;
  }
  *retresult = CVSTextDescriptor{CVS_DATA_MEMORY, 0, 0};
  u32 settled = 0;
  if (u32 code = SettleType(session, type, &settled); code != 0) return code;
  // An empty name means that no file was made; the cleanup at the end depends on this.
  char input_temp[CVS_PATH_BYTES] = {};
  char output[CVS_PATH_BYTES] = {};
  // Unless the picture is in memory, data is the address of its file's name.
  const char* input = reinterpret_cast<const char*>(picture->data);
  u32 code = 0;
  if (picture->kind == CVS_DATA_MEMORY) {
    code = WriteInput(session, picture, input_temp);
    input = input_temp;
  }
  if (code == 0) code = cvsTempFileCreate(session, 2, output, nullptr);
  char input_path[4 * CVS_PATH_BYTES];
  char output_path[4 * CVS_PATH_BYTES];
  // The converted names are only for the filter; opening and deleting go on using the names as
  // cvsTempFileCreate gave them.
  if (code == 0) code = cvsFileNameForSystem(session, input, input_path, sizeof input_path);
  if (code == 0) code = cvsFileNameForSystem(session, output, output_path, sizeof output_path);
  if (code == 0) code = RunFilter(FilterName(settled), output_path, input_path);
  if (code == 0 && result_kind == CVS_PICTURE_NAME) {
    CMHANDLE block = CMHANDLE_NONE;
    // The length includes the NUL. The caller receives both the block with the name and the file
    // itself.
    const u32 bytes = static_cast<u32>(std::strlen(output)) + 1;
    code = BlockOf(output, bytes, &block);
    if (code == 0) *retresult = CVSTextDescriptor{CVS_DATA_FILE, bytes, block};
  } else if (code == 0) {
    code = ReadOutput(session, output, retresult);
  }
  // Runs after success and failure alike. A file named by the caller is not touched, as its name
  // is not copied to input_temp.
  if (input_temp[0] != '\0') cvsFileDelete(session, input_temp);
  // The output is kept only as a named result; a failure leaves no file behind.
  if (output[0] != '\0' && (code != 0 || result_kind == CVS_PICTURE_BYTES)) {
    cvsFileDelete(session, output);
  }
  return code;
}
