// Picture import through the picture filters.
#include "conversion/cvsinbound.h"

void cvsPictureSetFilterDirectory(const char*) {}

u32 cvsPictureImport(CVSHANDLE, const CVSTextDescriptor*, u32, u32,
                     CVSTextDescriptor* retresult) {
  if (retresult != nullptr) *retresult = CVSTextDescriptor{CVS_DATA_MEMORY, 0, 0};
  return gnkCVSErrFileOpenFailure;
}
