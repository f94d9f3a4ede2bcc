// Enriched text to rich text.
#include "conversion/cvsinbound.h"

u32 cvsEnrichedToRichText(CVSHANDLE, const CVSTextDescriptor*, const CVSStyleRecord*, u32, u32,
                          CVSTextDescriptor* retdescriptor) {
  if (retdescriptor != nullptr) *retdescriptor = CVSTextDescriptor{CVS_DATA_MEMORY, 0, 0};
  return gnkCVSErrNotImplemented;
}
